#include "models/events.hpp"

#include <nlohmann/json.hpp>

namespace talvora::server::models {

using nlohmann::json;

std::vector<std::string> EventStream::feed(std::string_view bytes) {
  std::vector<std::string> out;
  for (const char c : bytes) {
    if (after_cr_) {
      after_cr_ = false;
      if (c == '\n') continue;
    }
    if (c == '\r' || c == '\n') {
      after_cr_ = c == '\r';
      take_line(out);
      continue;
    }
    line_ += c;
  }
  return out;
}

void EventStream::take_line(std::vector<std::string>& out) {
  const std::string line = std::exchange(line_, {});
  if (line.empty()) {
    if (has_data_) out.push_back(std::exchange(data_, {}));
    has_data_ = false;
    return;
  }
  if (line.front() == ':') return;  // a comment: keep-alive
  const std::size_t colon = line.find(':');
  if (line.substr(0, colon) != "data") return;  // event, id, retry, or a field we do not use
  std::string_view value;
  if (colon != std::string::npos) {
    value = std::string_view(line).substr(colon + 1);
    if (!value.empty() && value.front() == ' ') value.remove_prefix(1);
  }
  if (has_data_) data_ += '\n';
  data_ += value;
  has_data_ = true;
}

namespace {

// What the log may say of an error object: its code or type, never its message (a provider's
// message may quote a part of the key that was refused).
std::string error_label(const json& error) {
  if (error.is_object()) {
    for (const char* name : {"code", "type"}) {
      const auto value = error.find(name);
      if (value != error.end() && value->is_string())
        return value->get<std::string>().substr(0, 80);
      if (value != error.end() && value->is_number_integer()) return value->dump();
    }
  }
  return "unspecified";
}

std::int64_t count(const json& usage, const char* name) {
  const auto value = usage.find(name);
  return value != usage.end() && value->is_number_integer() ? value->get<std::int64_t>() : 0;
}

}  // namespace

Chunk read_chunk(std::string_view data) {
  Chunk chunk;
  if (data == "[DONE]") {
    chunk.kind = Chunk::Kind::done;
    return chunk;
  }
  const json value = json::parse(data, nullptr, false);
  if (!value.is_object()) return chunk;  // malformed
  if (const auto error = value.find("error"); error != value.end() && !error->is_null()) {
    chunk.kind = Chunk::Kind::error;
    chunk.error = error_label(*error);
    return chunk;
  }
  const auto choices = value.find("choices");
  if (choices == value.end() || !(choices->is_array() || choices->is_null())) return chunk;
  if (const auto usage = value.find("usage"); usage != value.end() && usage->is_object()) {
    chunk.usage = TokenCounts{count(*usage, "prompt_tokens"), count(*usage, "completion_tokens")};
  }
  if (choices->is_array() && !choices->empty()) {
    const json& choice = choices->front();
    if (!choice.is_object()) return chunk;
    // A streamed chunk carries `delta`; a server that answers a stream request with a whole
    // completion carries `message`.
    const auto delta = choice.contains("delta") ? choice.find("delta") : choice.find("message");
    if (delta != choice.end() && delta->is_object()) {
      const auto content = delta->find("content");
      if (content != delta->end() && content->is_string())
        chunk.text = content->get<std::string>();
      else if (content != delta->end() && !content->is_null())
        return chunk;
    }
    const auto reason = choice.find("finish_reason");
    if (reason != choice.end() && reason->is_string()) chunk.finish_reason = *reason;
  }
  chunk.kind = Chunk::Kind::delta;
  return chunk;
}

namespace {

// The length of the sequence a lead byte starts; 0 for a byte that cannot start one.
std::size_t sequence_length(unsigned char lead) {
  if (lead < 0x80) return 1;
  if (lead >= 0xC2 && lead <= 0xDF) return 2;
  if (lead >= 0xE0 && lead <= 0xEF) return 3;
  if (lead >= 0xF0 && lead <= 0xF4) return 4;
  return 0;
}

}  // namespace

std::string WholeCharacters::take(std::string_view text) {
  std::string all = std::exchange(held_, {});
  all += text;
  // Only the last three bytes can belong to an unfinished character.
  const std::size_t from = all.size() > 3 ? all.size() - 3 : 0;
  for (std::size_t at = all.size(); at > from; --at) {
    const auto byte = static_cast<unsigned char>(all[at - 1]);
    if ((byte & 0xC0) == 0x80) continue;  // a continuation byte: look further back
    const std::size_t length = sequence_length(byte);
    if (length > 1 && all.size() - (at - 1) < length) {
      held_ = all.substr(at - 1);
      all.resize(at - 1);
    }
    break;
  }
  return all;
}

}  // namespace talvora::server::models
