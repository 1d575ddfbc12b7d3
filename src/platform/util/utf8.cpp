/*
 * Counts the code points of strictly well-formed UTF-8 in one pass and refuses the whole text at
 * the first invalid sequence.
 */
#include "platform/util/utf8.hpp"

namespace pos {

std::optional<std::size_t> utf8_characters(std::string_view text) {
  std::size_t count = 0;
  for (std::size_t i = 0; i < text.size(); ++count) {
    const auto lead = static_cast<unsigned char>(text[i]);
    if (lead < 0x80) {
      ++i;
      continue;
    }
    std::size_t extra = 0;
    // The range the second byte must fall in rules out overlong forms,
    // surrogates (U+D800..U+DFFF) and code points past U+10FFFF.
    unsigned char low = 0x80, high = 0xBF;
    // C0 and C1 could only start overlong two-byte forms, and leads above F4 would give code
    // points past U+10FFFF, so both reach the refusal. Example: E0 9F 80 is refused, since after
    // E0 the second byte must be at least A0.
    if (lead >= 0xC2 && lead <= 0xDF) {
      extra = 1;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
      extra = 2;
      if (lead == 0xE0) low = 0xA0;
      if (lead == 0xED) high = 0x9F;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
      extra = 3;
      if (lead == 0xF0) low = 0x90;
      if (lead == 0xF4) high = 0x8F;
    } else {
      return std::nullopt;
    }
    // i is below size here, so this cannot wrap; a sequence cut off at the end refuses the text.
    if (text.size() - i - 1 < extra) return std::nullopt;
    for (std::size_t k = 1; k <= extra; ++k) {
      const auto next = static_cast<unsigned char>(text[i + k]);
      if (next < (k == 1 ? low : 0x80) || next > (k == 1 ? high : 0xBF)) return std::nullopt;
    }
    i += extra + 1;
  }
  return count;
}

}  // namespace pos
