#pragma once
#include <string_view>

namespace pos {
// One diagnostic line on standard output; lines from concurrent threads never interleave.
void log_line(std::string_view text);
void log_line(std::string_view prefix, std::string_view text);
}  // namespace pos
