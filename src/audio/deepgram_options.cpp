/*
 * Builds the default recognition-service options from developer settings, with a build-time host
 * as fallback, and gives connect_deepgram a form that uses them.
 */
#include "audio/deepgram_client.hpp"
#include "base/build_config.hpp"
#include "base/dev_setting.hpp"

namespace talvora::audio {

DeepgramOptions default_deepgram_options() {
  DeepgramOptions options;
  options.host = dev_setting("TALVORA_DEV_DEEPGRAM_HOST").value_or(build::kDeepgramHost);
  // Unlike the host, this has no build-time fallback; the setting's result is stored as it is.
  options.extra_ca_file = dev_setting("TALVORA_DEV_CA_FILE");
  return options;
}

boost::asio::awaitable<Result<AudioSender>> connect_deepgram(StreamHost host, std::string api_key,
                                                             AudioSource source) {
  return connect_deepgram(std::move(host), std::move(api_key), source, default_deepgram_options());
}

}  // namespace talvora::audio
