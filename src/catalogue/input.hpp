#pragma once
// Reading what a manager posts or types into a spreadsheet: numbers written in
// any script's decimal digits, repeated form fields that travel in parallel,
// and the catalogue rows that such input names.
#include <limits>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "core/bounds.hpp"
#include "core/model/catalogue.hpp"
#include "platform/http/http.hpp"
#include "shared/request_body.hpp"
#include "shared/text_fields.hpp"

namespace pos::catalogue {

// A form field as its page labels it: refusals name the label, in Arabic.
struct FormField {
  std::string_view name;
  std::string_view label;
};

// The catalogue's form fields, labelled as its forms show them.
namespace fields {
inline constexpr TextField product_code{"product", "code", "الكود", Wording::arabic};
inline constexpr TextField product_name{"product", "name", "الاسم", Wording::arabic};
inline constexpr TextField product_type{"product", "product_type", "النوع", Wording::arabic};
inline constexpr TextField product_unit{"product", "unit", "الوحدة", Wording::arabic};
inline constexpr TextField supplier_name{"supplier", "name", "اسم المورد", Wording::arabic};
inline constexpr TextField supplier_phone{"supplier", "phone", "الهاتف", Wording::arabic};
inline constexpr TextField supplier_email{"supplier", "email", "البريد الإلكتروني", Wording::arabic};
inline constexpr TextField category_name{"category", "name", "اسم الفئة", Wording::arabic};
inline constexpr TextField category_description{"category", "description", "الوصف", Wording::arabic};
inline constexpr FormField category{"category", "الفئة"};
inline constexpr FormField supplier{"supplier", "المورد"};
inline constexpr FormField cost_price{"cost_price", "سعر التكلفة"};
inline constexpr FormField selling_price{"selling_price", "سعر البيع"};
inline constexpr FormField stock_quantity{"stock_quantity", "المخزون"};
inline constexpr FormField recipe_ingredient{"ingredients[]", "المكون"};
inline constexpr FormField recipe_quantity{"quantities[]", "كمية المكون"};
}  // namespace fields

// The row a posted identifier names, or a FieldRefusal naming the field's
// label: a foreign key's refusal would name the database and its tables.
model::Category posted_category(db::Session& db, long long id, std::string_view label);
model::Supplier posted_supplier(db::Session& db, long long id, std::string_view label);

// What is wrong with a typed figure.
enum class FigureProblem { not_a_number, out_of_range, negative, not_above_zero };

// The problem of a number already read, by the rules of its kind; nullopt
// when it may be stored.
std::optional<FigureProblem> figure_problem(double value, Figure kind);
// "a price cannot be negative", "out of range", ...: the words of the
// spreadsheet notices and console lines.
std::string_view problem_words(FigureProblem problem, Figure kind);

// Text that should have been a number and is not; what() names the text.
class ConversionError : public std::invalid_argument {
 public:
  ConversionError(const std::string& what, FigureProblem problem = FigureProblem::not_a_number)
      : std::invalid_argument(what), problem(problem) {}
  FigureProblem problem;
};

// A floating-point number in decimal notation: white space around it, a sign,
// leading zeros, a fraction and an exponent are accepted, and the decimal
// digits of every script count ("٣٫٥" is no number, "٣.٥" is 3.5). "nan",
// "inf", "infinity" and numbers too large for a double are refused.
double parse_number(std::string_view text);
// parse_number, and within the bounds and sign of its kind (a price, a
// stock, a recipe quantity); a number beyond them is refused like a wrong
// one. The value comes back as it is stored (a price to four decimals).
double parse_figure(std::string_view text, Figure kind);

// The refusal of a figure typed into `label`: "سعر البيع: لا يقبل قيمة سالبة".
FieldRefusal figure_refusal(std::string_view label, FigureProblem problem);
// The field's first value; BodyRefusal naming the label when it is absent.
std::string posted_text(const http::MultiMap& form, FormField field);
// The same, tested against the column that stores it (check_text).
std::string posted_text(const http::MultiMap& form, std::string_view name, const TextField& field);
// parse_figure of a value typed into `field`, refused by its label.
double posted_figure(std::string_view text, FormField field, Figure kind);
double posted_figure(const http::MultiMap& form, FormField field, Figure kind);

// A whole number in decimal digits of any script, with optional sign and
// white space around it. Values outside [min, max] are refused rather than
// wrapped or clamped.
long long parse_whole_number(std::string_view text, long long min = std::numeric_limits<long long>::min(),
                             long long max = std::numeric_limits<long long>::max());
std::optional<long long> try_parse_whole_number(std::string_view text);

// The text without Unicode white space at either end.
std::string strip(std::string_view text);

// Parallel repeated fields ("ingredients[]" with "quantities[]") paired by
// position up to the end of the shorter list; a pair with an empty member is
// left out.
std::vector<std::pair<std::string, std::string>> pair_fields(const std::vector<std::string>& first,
                                                             const std::vector<std::string>& second);

// Catalogue rows named by a manager: the first row with exactly that name.
std::optional<model::Category> category_named(db::Session& db, std::string_view name);
std::optional<model::Supplier> supplier_named(db::Session& db, std::string_view name);

// The catalogue names of one import, each looked up once however many rows
// carry it, and without counting products, so an import is linear in its
// rows. An answer holds to the end of the import: no import creates a
// category or supplier while its rows run, and the products import creates
// no ingredient.
class ImportLookups {
 public:
  explicit ImportLookups(db::Session& db) : db_(db) {}
  std::optional<long long> category_id(const std::string& name);
  std::optional<long long> supplier_id(const std::string& name);
  // Only products flagged as ingredients answer to an ingredient's name.
  std::optional<long long> ingredient_id(const std::string& name);

 private:
  using Found = std::unordered_map<std::string, std::optional<long long>>;
  template <class Find>
  std::optional<long long> cached(Found& found, const std::string& name, Find find);

  db::Session& db_;
  Found categories_, suppliers_, ingredients_;
};

template <class Row>
struct FoundOrCreated {
  Row row;
  bool created = false;
};

// The first category or supplier of that name, created (not committed) when
// there is none.
FoundOrCreated<model::Category> category_named_or_create(db::Session& db, const std::string& name,
                                                         const std::string& description);
FoundOrCreated<model::Supplier> supplier_named_or_create(db::Session& db, const model::NewSupplier& supplier);

}  // namespace pos::catalogue
