/*
 * Parses JSON but refuses any object that repeats a member name. It keeps one key set per open
 * object through the parser callback and aborts by throwing its own exception.
 */
#include "base/strict_json.hpp"

#include <set>
#include <vector>

namespace talvora {

namespace {
// Thrown from the callback to stop the parse; it is caught below and never leaves
// parse_strict_json.
struct DuplicateMember {
  std::string name;
};
}  // namespace

std::expected<nlohmann::json, std::string> parse_strict_json(std::string_view text) {
  using json = nlohmann::json;
  // The parser callback sees every key: one key set per open object.
  std::vector<std::set<std::string, std::less<>>> open_objects;
  auto on_event = [&open_objects](int /*depth*/, json::parse_event_t event, json& parsed) {
    switch (event) {
      case json::parse_event_t::object_start:
        open_objects.emplace_back();
        break;
      case json::parse_event_t::object_end:
        // Closing an object drops its keys, so equal names in sibling or nested objects are
        // allowed.
        if (!open_objects.empty()) open_objects.pop_back();
        break;
      case json::parse_event_t::key: {
        const auto& name = parsed.get_ref<const std::string&>();
        if (!open_objects.empty() && !open_objects.back().insert(name).second) {
          throw DuplicateMember{name};
        }
        break;
      }
      default:
        break;
    }
    // Returning true keeps every value; the callback only watches.
    return true;
  };
  try {
    return json::parse(text.begin(), text.end(), on_event);
  } catch (const DuplicateMember& duplicate) {
    return std::unexpected("duplicate field `" + duplicate.name + "`");
  } catch (const json::exception& error) {
    return std::unexpected(std::string(error.what()));
  }
}

}  // namespace talvora
