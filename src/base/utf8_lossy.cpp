/*
 * Copies GLib's repaired text into a std::string; the unique_ptr frees GLib's buffer even if
 * copying throws.
 */
#include "base/utf8_lossy.hpp"

#include <glib.h>

#include <memory>

namespace talvora {

std::string utf8_lossy(std::string_view bytes) {
  const std::unique_ptr<gchar, decltype(&g_free)> valid(
      g_utf8_make_valid(bytes.data(), static_cast<gssize>(bytes.size())), &g_free);
  return valid.get();
}

}  // namespace talvora
