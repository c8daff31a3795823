// The executable's log lines. Each call writes one line, the parts and a line break, on standard
// output or standard error with a single write, so that lines of different threads never mix. It
// allocates nothing and never throws: capture and recognition threads log through here too.
#pragma once

#include <initializer_list>
#include <string_view>

namespace talvora::logs {

void out(std::initializer_list<std::string_view> parts) noexcept;
void err(std::initializer_list<std::string_view> parts) noexcept;

inline void out(std::string_view line) noexcept { out({line}); }
inline void err(std::string_view line) noexcept { err({line}); }

}  // namespace talvora::logs
