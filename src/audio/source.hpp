// The capture a recognition stream serves, and every name the stream takes from it: the page's
// transcript event, the source field of its "capture-status" events, its log lines' prefix.
#pragma once

#include <string>
#include <string_view>

namespace talvora::audio {

enum class AudioSource { microphone, system };

struct SourceNames {
  std::string_view tag;               // the status event's source, and the log prefix's
  std::string_view transcript_event;  // the event each usable result becomes
};

constexpr SourceNames source_names(AudioSource source) {
  switch (source) {
    case AudioSource::system:
      return {"system", "system-transcript"};
    case AudioSource::microphone:
      break;
  }
  return {"mic", "transcript"};
}

// "[deepgram:mic] "
inline std::string log_prefix(AudioSource source) {
  return "[deepgram:" + std::string(source_names(source).tag) + "] ";
}

}  // namespace talvora::audio
