// The tests' recording shell for fuzz targets: events become the message the real shell would
// deliver (so payloads meet the same serialisation) and are not kept, neither are clipboard texts,
// and facility requests are counted instead of carried out.
#pragma once

#include <cstdio>
#include <cstdlib>

#include "shell/page_bridge.hpp"
#include "support/recording_shell.hpp"
#include "support/run_command.hpp"

namespace talvora::fuzz {

class FuzzShell : public test::RecordingShell, public shell::FacilityHost {
 public:
  shell::ShellResult<void> emit(std::string_view event, const shell::Json& payload) override {
    delivered += shell::event_message(event, payload).size();
    return {};
  }
  shell::ShellResult<void> set_clipboard_text(const std::string& text) override {
    copied += text.size();
    return {};
  }
  shell::ShellResult<shell::Json> perform(const shell::FacilityRequest& request) override {
    if (const auto* e = std::get_if<shell::facility::Emit>(&request))
      (void)emit(e->event, e->payload);
    ++facility_calls;
    return nullptr;
  }
  std::size_t delivered = 0;
  std::size_t copied = 0;
  std::size_t facility_calls = 0;
};

// Sends standard output to /dev/null: the code under test prints diagnostics for every input.
inline void silence_stdout() {
  if (std::freopen("/dev/null", "w", stdout) == nullptr) std::abort();
}

}  // namespace talvora::fuzz
