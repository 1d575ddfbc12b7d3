/*
 * Turns posted text and sheet cells into checked values for the catalogue handlers. Numbers are
 * parsed, then checked against the rules for their kind; failures throw ConversionError carrying a
 * FigureProblem. posted_figure recasts these as a FieldRefusal under the field's label, while a
 * text field missing from a form throws BodyRefusal. Lookups by id or name wrap the model.
 * ImportLookups caches name-to-id answers for the length of one import.
 */
#include "catalogue/input.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>

#include "platform/util/number_text.hpp"

namespace pos::catalogue {

namespace {

bool is_ascii_digit(char c) { return c >= '0' && c <= '9'; }

std::string quoted(std::string_view text) { return "'" + std::string(text) + "'"; }

}  // namespace

// Range is checked first, so an infinite or oversized value reports out_of_range even if its sign
// is also wrong. Only per_unit figures report not_above_zero; every other kind reports negative.
std::optional<FigureProblem> figure_problem(double value, Figure kind) {
  if (!std::isfinite(value) || std::fabs(value) > largest(kind)) return FigureProblem::out_of_range;
  if (sign_allowed(value, kind)) return std::nullopt;
  return kind == Figure::per_unit ? FigureProblem::not_above_zero : FigureProblem::negative;
}

std::string_view problem_words(FigureProblem problem, Figure kind) {
  switch (problem) {
    case FigureProblem::not_a_number:
      return "could not convert text to a number";
    case FigureProblem::out_of_range:
      return "out of range";
    case FigureProblem::negative:
      return kind == Figure::price ? "a price cannot be negative" : "a stock cannot be negative";
    case FigureProblem::not_above_zero:
      return "a recipe quantity must be above zero";
  }
  return "";
}

double parse_number(std::string_view text) {
  const DecimalReading reading = read_decimal(text);
  if (reading.out_of_range) throw ConversionError("number out of range: " + quoted(text), FigureProblem::out_of_range);
  if (!reading.value) throw ConversionError("could not convert text to a number: " + quoted(text));
  return *reading.value;
}

// The out_of_range wording matches parse_number's own, so both paths read alike. The value
// returned goes through stored_figure rather than being the raw parse.
double parse_figure(std::string_view text, Figure kind) {
  const double value = parse_number(text);
  if (auto problem = figure_problem(value, kind)) {
    const std::string words(*problem == FigureProblem::out_of_range ? "number out of range"
                                                                     : problem_words(*problem, kind));
    throw ConversionError(words + ": " + quoted(text), *problem);
  }
  return stored_figure(value, kind);
}

// Appends a fixed refusal for each problem after the label.
FieldRefusal figure_refusal(std::string_view label, FigureProblem problem) {
  const char* why = "";
  switch (problem) {
    case FigureProblem::not_a_number:
      why = "ليس رقماً";
      break;
    case FigureProblem::out_of_range:
      why = "خارج النطاق المسموح";
      break;
    case FigureProblem::negative:
      why = "لا يقبل قيمة سالبة";
      break;
    case FigureProblem::not_above_zero:
      why = "يجب أن تكون أكبر من صفر";
      break;
  }
  return FieldRefusal(std::string(label) + ": " + why);
}

// Only absence is refused here: a posted empty string is returned as it is, for any later check to
// judge.
std::string posted_text(const http::MultiMap& form, FormField field) {
  auto value = form.get(field.name);
  if (!value) throw BodyRefusal(std::string(field.label) + ": حقل مطلوب");
  return *value;
}

// Presence is checked first, then check_text, whose refusal reaches the caller unchanged.
std::string posted_text(const http::MultiMap& form, std::string_view name, const TextField& field) {
  std::string text = posted_text(form, FormField{name, field.label});
  check_text(text, field);
  return text;
}

double posted_figure(std::string_view text, FormField field, Figure kind) {
  try {
    return parse_figure(text, kind);
  } catch (const ConversionError& e) {
    throw figure_refusal(field.label, e.problem);
  }
}

double posted_figure(const http::MultiMap& form, FormField field, Figure kind) {
  return posted_figure(posted_text(form, field), field, kind);
}

// Digits are normalised to ASCII first, then one optional sign followed only by digits is
// accepted, so spaces, decimal points and exponents are refused. Overflow and values outside
// min..max share one message; for example, "99999999999999999999" overflows from_chars and reports
// out of range, not unreadable.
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

// Uses parse_whole_number's default bounds and turns any ConversionError into an empty result.
std::optional<long long> try_parse_whole_number(std::string_view text) {
  try {
    return parse_whole_number(text);
  } catch (const ConversionError&) {
    return std::nullopt;
  }
}

std::string strip(std::string_view text) { return strip_unicode_spaces(text); }

// Pairs items by position up to the shorter list and drops a pair when either side is empty. For
// example, first {a, "", c} with second {1, 2} gives only (a, 1).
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

model::Category posted_category(db::Session& db, long long id, std::string_view label) {
  auto found = model::find_category(db, id);
  if (!found) throw FieldRefusal(std::string(label) + ": لا توجد فئة بالرقم " + std::to_string(id));
  return *found;
}

model::Supplier posted_supplier(db::Session& db, long long id, std::string_view label) {
  auto found = model::find_supplier(db, id);
  if (!found) throw FieldRefusal(std::string(label) + ": لا يوجد مورد بالرقم " + std::to_string(id));
  return *found;
}

std::optional<model::Category> category_named(db::Session& db, std::string_view name) {
  return model::find_category_by_name(db, name);
}

std::optional<model::Supplier> supplier_named(db::Session& db, std::string_view name) {
  return model::find_supplier_by_name(db, name);
}

template <class Find>
std::optional<long long> ImportLookups::cached(Found& found, const std::string& name, Find find) {
  if (const auto it = found.find(name); it != found.end()) return it->second;
  return found.emplace(name, find()).first->second;
}

std::optional<long long> ImportLookups::category_id(const std::string& name) {
  return cached(categories_, name, [&] { return model::find_category_id_by_name(db_, name); });
}

std::optional<long long> ImportLookups::supplier_id(const std::string& name) {
  return cached(suppliers_, name, [&] { return model::find_supplier_id_by_name(db_, name); });
}

std::optional<long long> ImportLookups::ingredient_id(const std::string& name) {
  return cached(ingredients_, name, [&]() -> std::optional<long long> {
    const auto found = model::find_ingredient_by_name(db_, name);
    return found ? std::optional(found->id) : std::nullopt;
  });
}

// Returns the row and whether it was made. A new row is read back by its id, so the caller gets
// the values as stored.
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
