/*
 * Parses minisign public keys and signature files and verifies a downloaded file against them with
 * libsodium. decode_base64 is shared by the key, the signature lines and the manifest, and
 * lines_of splits text so that CRLF and LF files parse alike. verify_file checks the signature
 * file's layout and key id and hashes the file with BLAKE2b-512 in 64 KiB pieces. It then verifies
 * the Ed25519 signature over that hash, and a second signature over the first signature plus the
 * trusted comment.
 */
#include "updater/minisign.hpp"

#include <sodium.h>

#include <algorithm>
#include <cstring>
#include <fstream>
#include <vector>

namespace talvora::updater {

namespace {

constexpr std::string_view kTrustedPrefix = "trusted comment: ";
constexpr std::string_view kUntrustedPrefix = "untrusted comment: ";

bool sodium_ready() {
  // sodium_init runs once and the static keeps its result, so a failed start is reported on every
  // later call.
  static const bool ready = sodium_init() >= 0;
  return ready;
}

std::vector<std::string_view> lines_of(std::string_view text) {
  std::vector<std::string_view> lines;
  while (!text.empty()) {
    auto end = text.find('\n');
    auto line = text.substr(0, end);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    lines.push_back(line);
    // A final line without a newline is kept, and text that ends in a newline yields no trailing
    // empty line.
    if (end == std::string_view::npos) break;
    text.remove_prefix(end + 1);
  }
  return lines;
}

}  // namespace

std::expected<std::string, std::string> decode_base64(std::string_view text) {
  if (!sodium_ready()) return std::unexpected("the cryptography library could not start");
  // Allows three bytes per four characters, plus spare room: 8 characters give a 9-byte buffer for
  // at most 6 decoded bytes.
  std::string out(text.size() / 4 * 3 + 3, '\0');
  std::size_t len = 0;
  const char* end = nullptr;
  if (sodium_base642bin(reinterpret_cast<unsigned char*>(out.data()), out.size(), text.data(),
                        text.size(), nullptr, &len, &end, sodium_base64_VARIANT_ORIGINAL) != 0 ||
      end != text.data() + text.size()) {
    return std::unexpected("not valid base64");
  }
  out.resize(len);
  return out;
}

std::expected<MinisignPublicKey, std::string> parse_public_key(std::string_view text) {
  auto lines = lines_of(text);
  std::string decoded_file;
  // A single line that does not start with RW is taken as the base64 of the whole key file and
  // split again.
  if (lines.size() == 1 && !lines[0].starts_with("RW")) {
    // The base64 text of the whole key file.
    auto file = decode_base64(lines[0]);
    if (!file) return std::unexpected("the update public key is not valid base64");
    decoded_file = std::move(*file);
    lines = lines_of(decoded_file);
  }
  // The untrusted comment line of a key file is dropped, leaving just the key line.
  if (lines.size() == 2 && lines[0].starts_with(kUntrustedPrefix)) lines.erase(lines.begin());
  if (lines.size() != 1) return std::unexpected("the update public key is not a minisign key");
  auto raw = decode_base64(lines[0]);
  MinisignPublicKey key;
  // A key line must decode to 42 bytes: the two-byte Ed tag, the 8-byte key id and the 32-byte
  // Ed25519 key.
  if (!raw || raw->size() != 2 + key.key_id.size() + key.key.size() ||
      raw->compare(0, 2, "Ed") != 0) {
    return std::unexpected("the update public key is not a minisign key");
  }
  std::memcpy(key.key_id.data(), raw->data() + 2, key.key_id.size());
  std::memcpy(key.key.data(), raw->data() + 2 + key.key_id.size(), key.key.size());
  return key;
}

std::expected<std::string, std::string> verify_file(const MinisignPublicKey& key,
                                                    std::string_view signature_text,
                                                    const std::filesystem::path& path) {
  if (!sodium_ready()) return std::unexpected("the cryptography library could not start");
  auto lines = lines_of(signature_text);
  if (lines.size() != 4 || !lines[0].starts_with(kUntrustedPrefix) ||
      !lines[2].starts_with(kTrustedPrefix)) {
    return std::unexpected("the update signature is malformed");
  }
  auto signature = decode_base64(lines[1]);
  auto global = decode_base64(lines[3]);
  constexpr std::size_t kSigSize = crypto_sign_BYTES;
  // The signature line must decode to 74 bytes (tag, 8-byte key id, 64-byte signature), and the
  // global signature line must decode to 64 bytes.
  if (!signature || signature->size() != 2 + key.key_id.size() + kSigSize || !global ||
      global->size() != kSigSize) {
    return std::unexpected("the update signature is malformed");
  }
  // Only the ED tag is accepted, which marks a signature over the file's BLAKE2b hash.
  if (signature->compare(0, 2, "ED") != 0) {
    return std::unexpected("the update signature is not of the hashed kind");
  }
  if (std::memcmp(signature->data() + 2, key.key_id.data(), key.key_id.size()) != 0) {
    return std::unexpected("the update was signed with another key");
  }
  const auto* sig = reinterpret_cast<const unsigned char*>(signature->data() + 2 + 8);

  // The file's BLAKE2b-512 hash, read in pieces.
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::unexpected("the downloaded update could not be read");
  crypto_generichash_state state;
  std::array<unsigned char, crypto_generichash_BYTES_MAX> hash{};
  crypto_generichash_init(&state, nullptr, 0, hash.size());
  std::vector<char> buffer(1 << 16);
  while (in) {
    in.read(buffer.data(), static_cast<std::streamsize>(buffer.size()));
    const auto got = in.gcount();
    if (got > 0) {
      crypto_generichash_update(&state, reinterpret_cast<const unsigned char*>(buffer.data()),
                                static_cast<unsigned long long>(got));
    }
  }
  // Reaching end of file ends the loop normally; only bad() signals a read error.
  if (in.bad()) return std::unexpected("the downloaded update could not be read");
  crypto_generichash_final(&state, hash.data(), hash.size());

  if (crypto_sign_verify_detached(sig, hash.data(), hash.size(), key.key.data()) != 0) {
    return std::unexpected("the update's signature does not match its contents");
  }
  const std::string_view trusted = lines[2].substr(kTrustedPrefix.size());
  // The global signature covers the file signature followed by the comment text, so a trusted
  // comment moved onto another file's signature fails as well.
  std::string signed_comment(reinterpret_cast<const char*>(sig), kSigSize);
  signed_comment.append(trusted);
  if (crypto_sign_verify_detached(reinterpret_cast<const unsigned char*>(global->data()),
                                  reinterpret_cast<const unsigned char*>(signed_comment.data()),
                                  signed_comment.size(), key.key.data()) != 0) {
    return std::unexpected("the update signature's trusted comment was altered");
  }
  return std::string(trusted);
}

}  // namespace talvora::updater
