/*
 * Reads numbers typed with digits of any script. Text is decoded from UTF-8 into code points,
 * trimmed of Unicode white space and its decimal digits mapped to ASCII. It is then matched
 * against a decimal grammar and converted with from_chars. strip_unicode_spaces and
 * ascii_number_text share the decoding and trimming, and read_decimal builds on ascii_number_text.
 * Invalid UTF-8 comes back unchanged from strip_unicode_spaces and yields no value from the other
 * two.
 */
#include "platform/util/number_text.hpp"

#include <algorithm>
#include <charconv>
#include <iterator>

namespace pos {

namespace {

// The zero of every run of ten decimal digits (Unicode 14, category Nd),
// ascending; each run holds the digits 0 to 9 in order.
constexpr char32_t kDigitZeros[] = {
    0x30,    0x660,   0x6F0,   0x7C0,   0x966,   0x9E6,   0xA66,   0xAE6,   0xB66,   0xBE6,   0xC66,
    0xCE6,   0xD66,   0xDE6,   0xE50,   0xED0,   0xF20,   0x1040,  0x1090,  0x17E0,  0x1810,  0x1946,
    0x19D0,  0x1A80,  0x1A90,  0x1B50,  0x1BB0,  0x1C40,  0x1C50,  0xA620,  0xA8D0,  0xA900,  0xA9D0,
    0xA9F0,  0xAA50,  0xABF0,  0xFF10,  0x104A0, 0x10D30, 0x11066, 0x110F0, 0x11136, 0x111D0, 0x112F0,
    0x11450, 0x114D0, 0x11650, 0x116C0, 0x11730, 0x118E0, 0x11950, 0x11C50, 0x11D50, 0x11DA0, 0x16A60,
    0x16AC0, 0x16B50, 0x1D7CE, 0x1D7D8, 0x1D7E2, 0x1D7EC, 0x1D7F6, 0x1E140, 0x1E2F0, 0x1E950, 0x1FBF0};

// upper_bound finds the first zero above c, so the entry before it is the largest zero not above
// c; c is a digit only within ten of it. Example: '7' (0x37) lies 7 past the ASCII zero 0x30 and
// gives 7. Anything below the first zero gives -1.
int digit_value(char32_t c) {
  const auto* it = std::upper_bound(std::begin(kDigitZeros), std::end(kDigitZeros), c);
  if (it == std::begin(kDigitZeros)) return -1;
  const char32_t zero = *(it - 1);
  return c - zero < 10 ? static_cast<int>(c - zero) : -1;
}

// Code points of UTF-8 text; nullopt when it is no valid UTF-8.
std::optional<std::u32string> decode_utf8(std::string_view s) {
  // The lead byte's high bits give the sequence length, and each continuation byte must be
  // 10xxxxxx and adds six bits.
  std::u32string out;
  for (std::size_t i = 0; i < s.size();) {
    const auto lead = static_cast<unsigned char>(s[i]);
    std::size_t extra = 0;
    char32_t c = lead;
    if (lead >= 0x80) {
      if ((lead >> 5) == 0x6) {
        extra = 1, c = lead & 0x1F;
      } else if ((lead >> 4) == 0xE) {
        extra = 2, c = lead & 0x0F;
      } else if ((lead >> 3) == 0x1E) {
        extra = 3, c = lead & 0x07;
      } else {
        return std::nullopt;
      }
    }
    // i is below size here, so size - i - 1 cannot wrap; a sequence cut off at the end refuses the
    // whole text.
    if (s.size() - i - 1 < extra) return std::nullopt;
    for (std::size_t k = 1; k <= extra; ++k) {
      const auto next = static_cast<unsigned char>(s[i + k]);
      if ((next & 0xC0) != 0x80) return std::nullopt;
      c = (c << 6) | (next & 0x3F);
    }
    out.push_back(c);
    i += extra + 1;
  }
  return out;
}

// The range of the code point picks one to four bytes, and each trailing byte carries six bits
// behind 10. Example: U+00E9 is below 0x800 and gives 0xC3 0xA9.
void append_utf8(std::string& out, char32_t c) {
  if (c < 0x80) {
    out.push_back(static_cast<char>(c));
  } else if (c < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (c >> 6)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else if (c < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (c >> 12)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (c >> 18)));
    out.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  }
}

// [begin, end) of the code points without white space at either end.
std::pair<std::size_t, std::size_t> trimmed(const std::u32string& cps) {
  // An empty or all-space sequence gives begin == end.
  std::size_t begin = 0, end = cps.size();
  while (begin < end && is_unicode_space(cps[begin])) ++begin;
  while (end > begin && is_unicode_space(cps[end - 1])) --end;
  return {begin, end};
}

bool ascii_digit(char c) { return c >= '0' && c <= '9'; }

// sign? (digits ('.' digits?)? | '.' digits) ([eE] sign? digits)?
bool decimal_syntax(std::string_view s, bool& negative_exponent) {
  std::size_t i = 0;
  if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
  std::size_t digits = 0;
  while (i < s.size() && ascii_digit(s[i])) ++i, ++digits;
  if (i < s.size() && s[i] == '.') {
    ++i;
    while (i < s.size() && ascii_digit(s[i])) ++i, ++digits;
  }
  // digits counts both sides of the point, so "5." and ".5" pass while "." or a lone sign fail.
  if (digits == 0) return false;
  negative_exponent = false;
  if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
    ++i;
    // Kept so that read_decimal can tell a too-small value from a too-large one when from_chars
    // reports out of range.
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) negative_exponent = s[i++] == '-';
    std::size_t exponent_digits = 0;
    while (i < s.size() && ascii_digit(s[i])) ++i, ++exponent_digits;
    if (exponent_digits == 0) return false;
  }
  // Anything left after the number, such as a comma, a second point or a letter, fails the whole
  // text.
  return i == s.size();
}

}  // namespace

bool is_unicode_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || (c >= 0x1C && c <= 0x20) || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

// The kept code points are encoded anew rather than sliced from the input bytes.
std::string strip_unicode_spaces(std::string_view text) {
  const auto cps = decode_utf8(text);
  if (!cps) return std::string(text);
  const auto [begin, end] = trimmed(*cps);
  std::string out;
  for (std::size_t i = begin; i < end; ++i) append_utf8(out, (*cps)[i]);
  return out;
}

// Each Nd digit becomes its ASCII digit, and other ASCII passes through for decimal_syntax to
// judge. Any other non-ASCII character, a non-digit letter for one, refuses the text.
std::optional<std::string> ascii_number_text(std::string_view text) {
  const auto cps = decode_utf8(text);
  if (!cps) return std::nullopt;
  const auto [begin, end] = trimmed(*cps);
  std::string ascii;
  for (std::size_t i = begin; i < end; ++i) {
    const char32_t c = (*cps)[i];
    if (const int d = digit_value(c); d >= 0)
      ascii.push_back(static_cast<char>('0' + d));
    else if (c < 0x80)
      ascii.push_back(static_cast<char>(c));
    else
      return std::nullopt;
  }
  return ascii;
}

DecimalReading read_decimal(std::string_view text) {
  const auto ascii = ascii_number_text(text);
  bool negative_exponent = false;
  // Either failure gives an empty reading: no value, and not out of range.
  if (!ascii || !decimal_syntax(*ascii, negative_exponent)) return {};
  const std::string& s = *ascii;
  // s cannot be empty here, because decimal_syntax requires at least one digit.
  const bool negative = s[0] == '-';
  // from_chars takes no '+' and, unlike strtod, ignores the process locale.
  const char* first = s.data() + (s[0] == '+' || s[0] == '-' ? 1 : 0);
  double value = 0;
  // The sign is skipped and applied afterwards, so "-0" reads as -0.0.
  const auto [ptr, ec] = std::from_chars(first, s.data() + s.size(), value);
  // Out of range with a negative exponent is taken as underflow: 1e-400 reads as 0. Otherwise, as
  // with 1e400, it is reported out of range with no value.
  if (ec == std::errc::result_out_of_range) {
    if (!negative_exponent) return {std::nullopt, true};
    value = 0;
  } else if (ec != std::errc() || ptr != s.data() + s.size()) {
    return {};
  }
  return {negative ? -value : value, false};
}

}  // namespace pos
