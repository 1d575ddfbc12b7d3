#include "catalogue/input.hpp"

#include <locale.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdlib>

namespace pos::catalogue {

namespace {

// The code point of digit zero of every decimal digit block (Unicode 14,
// general category Nd); each block holds the digits 0 to 9 in order.
constexpr char32_t kDigitZeros[] = {
    0x30,    0x660,   0x6F0,   0x7C0,   0x966,   0x9E6,   0xA66,   0xAE6,   0xB66,   0xBE6,   0xC66,
    0xCE6,   0xD66,   0xDE6,   0xE50,   0xED0,   0xF20,   0x1040,  0x1090,  0x17E0,  0x1810,  0x1946,
    0x19D0,  0x1A80,  0x1A90,  0x1B50,  0x1BB0,  0x1C40,  0x1C50,  0xA620,  0xA8D0,  0xA900,  0xA9D0,
    0xA9F0,  0xAA50,  0xABF0,  0xFF10,  0x104A0, 0x10D30, 0x11066, 0x110F0, 0x11136, 0x111D0, 0x112F0,
    0x11450, 0x114D0, 0x11650, 0x116C0, 0x11730, 0x118E0, 0x11950, 0x11C50, 0x11D50, 0x11DA0, 0x16A60,
    0x16AC0, 0x16B50, 0x1D7CE, 0x1D7D8, 0x1D7E2, 0x1D7EC, 0x1D7F6, 0x1E140, 0x1E2F0, 0x1E950, 0x1FBF0};

// White space as Unicode defines it (what a pasted number may carry around it).
constexpr char32_t kSpaces[] = {0x09,   0x0A,   0x0B,   0x0C,   0x0D,   0x1C,   0x1D,   0x1E,   0x1F,   0x20,
                                0x85,   0xA0,   0x1680, 0x2000, 0x2001, 0x2002, 0x2003, 0x2004, 0x2005, 0x2006,
                                0x2007, 0x2008, 0x2009, 0x200A, 0x2028, 0x2029, 0x202F, 0x205F, 0x3000};

bool is_space(char32_t c) { return std::find(std::begin(kSpaces), std::end(kSpaces), c) != std::end(kSpaces); }

int digit_value(char32_t c) {
  for (char32_t zero : kDigitZeros)
    if (c >= zero && c < zero + 10) return static_cast<int>(c - zero);
  return -1;
}

// Decodes UTF-8; false on a malformed sequence.
bool decode_utf8(std::string_view text, std::vector<char32_t>& out) {
  std::size_t i = 0;
  while (i < text.size()) {
    const unsigned char b = static_cast<unsigned char>(text[i]);
    std::size_t extra = 0;
    char32_t c = 0;
    if (b < 0x80) {
      c = b;
    } else if ((b & 0xE0) == 0xC0) {
      extra = 1, c = b & 0x1F;
    } else if ((b & 0xF0) == 0xE0) {
      extra = 2, c = b & 0x0F;
    } else if ((b & 0xF8) == 0xF0) {
      extra = 3, c = b & 0x07;
    } else {
      return false;
    }
    if (text.size() - i <= extra) return false;
    for (std::size_t k = 1; k <= extra; ++k) {
      const unsigned char cont = static_cast<unsigned char>(text[i + k]);
      if ((cont & 0xC0) != 0x80) return false;
      c = (c << 6) | (cont & 0x3F);
    }
    out.push_back(c);
    i += extra + 1;
  }
  return true;
}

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

// The text with white space stripped and every decimal digit written in ASCII;
// nullopt when something other than a digit is not ASCII (or not UTF-8).
std::optional<std::string> ascii_number_text(std::string_view text) {
  std::vector<char32_t> cps;
  if (!decode_utf8(text, cps)) return std::nullopt;
  std::size_t begin = 0, end = cps.size();
  while (begin < end && is_space(cps[begin])) ++begin;
  while (end > begin && is_space(cps[end - 1])) --end;
  std::string out;
  for (std::size_t i = begin; i < end; ++i) {
    int d = digit_value(cps[i]);
    if (d >= 0) {
      out.push_back(static_cast<char>('0' + d));
    } else if (cps[i] < 0x80) {
      out.push_back(static_cast<char>(cps[i]));
    } else {
      return std::nullopt;
    }
  }
  return out;
}

bool is_ascii_digit(char c) { return c >= '0' && c <= '9'; }

// sign? (digits ('.' digits?)? | '.' digits) ([eE] sign? digits)?
bool is_decimal_syntax(std::string_view s) {
  std::size_t i = 0;
  if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
  std::size_t int_digits = 0, frac_digits = 0;
  while (i < s.size() && is_ascii_digit(s[i])) ++i, ++int_digits;
  if (i < s.size() && s[i] == '.') {
    ++i;
    while (i < s.size() && is_ascii_digit(s[i])) ++i, ++frac_digits;
  }
  if (int_digits + frac_digits == 0) return false;
  if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
    ++i;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
    std::size_t exp_digits = 0;
    while (i < s.size() && is_ascii_digit(s[i])) ++i, ++exp_digits;
    if (exp_digits == 0) return false;
  }
  return i == s.size();
}

std::string quoted(std::string_view text) { return "'" + std::string(text) + "'"; }

locale_t c_locale() {
  static locale_t loc = newlocale(LC_ALL_MASK, "C", static_cast<locale_t>(nullptr));
  return loc;
}

}  // namespace

double parse_number(std::string_view text) {
  auto ascii = ascii_number_text(text);
  if (!ascii || !is_decimal_syntax(*ascii))
    throw ConversionError("could not convert text to a number: " + quoted(text));
  // strtod in the C locale: the decimal mark is always '.', whatever the process locale.
  double value = strtod_l(ascii->c_str(), nullptr, c_locale());
  if (!std::isfinite(value)) throw ConversionError("number out of range: " + quoted(text));
  return value;
}

long long parse_whole_number(std::string_view text, long long min, long long max) {
  auto ascii = ascii_number_text(text);
  if (!ascii) throw ConversionError("could not convert text to a whole number: " + quoted(text));
  std::string_view s = *ascii;
  bool negative = false;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    negative = s[0] == '-';
    s.remove_prefix(1);
  }
  if (s.empty() || !std::all_of(s.begin(), s.end(), is_ascii_digit))
    throw ConversionError("could not convert text to a whole number: " + quoted(text));
  std::string digits = (negative ? "-" : "") + std::string(s);
  long long value = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
  if (ec == std::errc::result_out_of_range || value < min || value > max)
    throw ConversionError("whole number out of range: " + quoted(text));
  if (ec != std::errc() || end != digits.data() + digits.size())
    throw ConversionError("could not convert text to a whole number: " + quoted(text));
  return value;
}

std::optional<long long> try_parse_whole_number(std::string_view text) {
  try {
    return parse_whole_number(text);
  } catch (const ConversionError&) {
    return std::nullopt;
  }
}

std::string strip(std::string_view text) {
  std::vector<char32_t> cps;
  if (!decode_utf8(text, cps)) return std::string(text);
  std::size_t begin = 0, end = cps.size();
  while (begin < end && is_space(cps[begin])) ++begin;
  while (end > begin && is_space(cps[end - 1])) --end;
  std::string out;
  for (std::size_t i = begin; i < end; ++i) append_utf8(out, cps[i]);
  return out;
}

std::string required_field(const http::MultiMap& form, std::string_view name) {
  auto value = form.get(name);
  if (!value) throw std::invalid_argument("missing form field '" + std::string(name) + "'");
  return *value;
}

std::vector<std::pair<std::string, std::string>> pair_fields(const std::vector<std::string>& first,
                                                             const std::vector<std::string>& second) {
  std::vector<std::pair<std::string, std::string>> pairs;
  const std::size_t n = std::min(first.size(), second.size());
  for (std::size_t i = 0; i < n; ++i) {
    if (first[i].empty() || second[i].empty()) continue;
    pairs.emplace_back(first[i], second[i]);
  }
  return pairs;
}

std::optional<model::Category> category_named(db::Session& db, std::string_view name) {
  return model::find_category_by_name(db, name);
}

std::optional<model::Supplier> supplier_named(db::Session& db, std::string_view name) {
  return model::find_supplier_by_name(db, name);
}

std::optional<model::Product> ingredient_named(db::Session& db, std::string_view name) {
  return model::find_ingredient_by_name(db, name);
}

FoundOrCreated<model::Category> category_named_or_create(db::Session& db, const std::string& name,
                                                         const std::string& description) {
  if (auto found = category_named(db, name)) return {*found, false};
  long long id = model::insert_category(db, {name, description});
  return {*model::find_category(db, id), true};
}

FoundOrCreated<model::Supplier> supplier_named_or_create(db::Session& db, const model::NewSupplier& supplier) {
  if (auto found = supplier_named(db, supplier.name)) return {*found, false};
  long long id = model::insert_supplier(db, supplier);
  return {*model::find_supplier(db, id), true};
}

}  // namespace pos::catalogue
