#pragma once
// Text as the database stores it: UTF-8 in its strict form.
#include <cstddef>
#include <optional>
#include <string_view>

namespace pos {

// The number of characters (code points) of well-formed UTF-8 text; nullopt
// for anything else: a stray or missing continuation byte, an overlong form,
// a surrogate, or a code point beyond U+10FFFF.
std::optional<std::size_t> utf8_characters(std::string_view text);

}  // namespace pos
