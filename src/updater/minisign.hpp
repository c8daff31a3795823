// Minisign public keys and signatures (Ed25519 over the BLAKE2b-512 hash of the file), checked
// with libsodium.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

namespace talvora::updater {

struct MinisignPublicKey {
  std::array<std::uint8_t, 8> key_id{};
  std::array<std::uint8_t, 32> key{};
};

// Reads a public key given as the key line itself ("RW..."), as the two-line key file, or as
// the base64 text of that file (the form the update settings carry).
std::expected<MinisignPublicKey, std::string> parse_public_key(std::string_view text);

// Checks a signature file's text against the file at `path`. Only the hashed signature kind is
// accepted. Returns the trusted comment (the text after "trusted comment: ") once both the file's
// signature and the signature over the trusted comment hold.
std::expected<std::string, std::string> verify_file(const MinisignPublicKey& key,
                                                    std::string_view signature_text,
                                                    const std::filesystem::path& path);

// Decodes standard base64 (with padding); nothing on malformed input.
std::expected<std::string, std::string> decode_base64(std::string_view text);

}  // namespace talvora::updater
