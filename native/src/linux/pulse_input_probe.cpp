/*
 * Finds the default input: server_info names the default source, source_info fetches it, and a
 * sink's monitor is refused just like a missing source. default_input_available runs the same
 * check over a throwaway connection, with every wait ended by `timeout`.
 */
#include "linux/pulse_input_probe.hpp"

namespace talvora::capture::pulse {

std::optional<SourceInfo> default_input_source(PulseConnection& connection, int& error) {
  const auto server = connection.server_info(error);
  if (!server) return std::nullopt;
  if (server->default_source.empty()) {
    error = PA_ERR_NOENTITY;
    return std::nullopt;
  }
  auto info = connection.source_info(server->default_source, error);
  if (info && info->is_monitor) {
    error = PA_ERR_NOENTITY;
    return std::nullopt;
  }
  return info;
}

bool default_input_available(std::chrono::milliseconds timeout) {
  PulseConnection connection({});
  connection.limit_until(std::chrono::steady_clock::now() + timeout);
  if (connection.connect("Talvora input probe", "talvora-probe") != PA_OK) return false;
  int error = PA_OK;
  return default_input_source(connection, error).has_value();
}

}  // namespace talvora::capture::pulse
