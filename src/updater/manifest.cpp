/*
 * Turns the update manifest's JSON text into a Manifest for one platform and rejects anything out
 * of shape with a sentence for the user. malformed gives every structural problem the same
 * lead-in, while a manifest that simply lacks the platform gets its own message. optional_string
 * lets notes and pub_date be absent or null.
 */
#include "updater/manifest.hpp"

#include "base/strict_json.hpp"
#include "updater/minisign.hpp"

namespace talvora::updater {

namespace {

using nlohmann::json;

std::unexpected<std::string> malformed(const std::string& detail) {
  return std::unexpected("The update manifest is malformed: " + detail);
}

// An optional string member: "" when absent; false when present with another type.
bool optional_string(const json& object, const char* name, std::string& out) {
  auto it = object.find(name);
  // A null member counts as absent, so out keeps its earlier value, which is the empty string of a
  // fresh Manifest.
  if (it == object.end() || it->is_null()) return true;
  if (!it->is_string()) return false;
  out = it->get<std::string>();
  return true;
}

}  // namespace

std::expected<Manifest, std::string> parse_manifest(std::string_view text,
                                                    std::string_view platform) {
  auto parsed = parse_strict_json(text);
  if (!parsed) return malformed(parsed.error());
  const json& doc = *parsed;
  if (!doc.is_object()) return malformed("it is not a JSON object");

  Manifest manifest;
  auto version = doc.find("version");
  if (version == doc.end() || !version->is_string()) return malformed("no version");
  std::string_view version_text = version->get_ref<const std::string&>();
  // A leading v is accepted, so "v2.3.0" parses as 2.3.0.
  if (version_text.starts_with('v')) version_text.remove_prefix(1);
  auto semver = SemVer::parse(version_text);
  if (!semver) return malformed("the version is not a semantic version");
  manifest.version = std::move(*semver);
  if (!optional_string(doc, "notes", manifest.notes)) return malformed("the notes are not text");
  if (!optional_string(doc, "pub_date", manifest.pub_date)) {
    return malformed("the publication date is not text");
  }

  auto platforms = doc.find("platforms");
  if (platforms == doc.end() || !platforms->is_object()) return malformed("no platforms");
  // Only this platform's entry is examined; entries for other platforms are not checked at all.
  auto entry = platforms->find(std::string(platform));
  if (entry == platforms->end()) {
    return std::unexpected("The update manifest offers no package for " + std::string(platform));
  }
  if (!entry->is_object()) return malformed("the " + std::string(platform) + " entry is no object");
  auto url = entry->find("url");
  auto signature = entry->find("signature");
  if (url == entry->end() || !url->is_string() || url->get_ref<const std::string&>().empty()) {
    return malformed("the package has no URL");
  }
  if (signature == entry->end() || !signature->is_string()) {
    return malformed("the package has no signature");
  }
  // The signature member is the base64 of the whole signature file. It is decoded here so that
  // verify_file receives its text lines.
  auto signature_file = decode_base64(signature->get_ref<const std::string&>());
  if (!signature_file) return malformed("the package signature is not base64");
  manifest.url = url->get<std::string>();
  manifest.signature = std::move(*signature_file);
  return manifest;
}

}  // namespace talvora::updater
