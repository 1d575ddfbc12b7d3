#pragma once
// Numbers as people type them into forms and spreadsheets: decimal text whose
// digits may come from any script ("٣.٥" is 3.5), with white space around it.
// One reading for the whole server, so a form and a spreadsheet cell agree.
#include <optional>
#include <string>
#include <string_view>

namespace pos {

// Unicode white space (what a pasted number may carry around it).
bool is_unicode_space(char32_t c);

// The text without Unicode white space at either end; text that is no valid
// UTF-8 comes back as it is.
std::string strip_unicode_spaces(std::string_view text);

// The text without white space at either end and with every decimal digit
// (Unicode category Nd) written in ASCII; nullopt when any other character is
// not ASCII or the text is no valid UTF-8.
std::optional<std::string> ascii_number_text(std::string_view text);

struct DecimalReading {
  std::optional<double> value;
  bool out_of_range = false;  // decimal syntax, but beyond a double's range
};

// sign? (digits ('.' digits?)? | '.' digits) ([eE] sign? digits)? after
// ascii_number_text. A comma is no decimal mark; "nan" and "inf" are no
// numbers; a value too small for a double reads as 0, as a spreadsheet shows it.
DecimalReading read_decimal(std::string_view text);

inline std::optional<double> decimal_value(std::string_view text) { return read_decimal(text).value; }

}  // namespace pos
