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
#include "shared/text_fields.hpp"

namespace pos::catalogue {

// The catalogue's text fields, named as its forms post them.
namespace fields {
inline constexpr TextField product_code{"product", "code", "code"};
inline constexpr TextField product_name{"product", "name", "name"};
inline constexpr TextField product_type{"product", "product_type", "product_type"};
inline constexpr TextField product_unit{"product", "unit", "unit"};
inline constexpr TextField supplier_name{"supplier", "name", "name"};
inline constexpr TextField supplier_phone{"supplier", "phone", "phone"};
inline constexpr TextField supplier_email{"supplier", "email", "email"};
inline constexpr TextField category_name{"category", "name", "name"};
inline constexpr TextField category_description{"category", "description", "description"};
}  // namespace fields

// The row a posted identifier names, or a FieldRefusal naming the field:
// a foreign key's refusal would name the database and its tables.
model::Category posted_category(db::Session& db, long long id, std::string_view field);
model::Supplier posted_supplier(db::Session& db, long long id, std::string_view field);

// Text that should have been a number and is not; what() names the text.
class ConversionError : public std::invalid_argument {
 public:
  using std::invalid_argument::invalid_argument;
};

// A floating-point number in decimal notation: white space around it, a sign,
// leading zeros, a fraction and an exponent are accepted, and the decimal
// digits of every script count ("٣٫٥" is no number, "٣.٥" is 3.5). "nan",
// "inf", "infinity" and numbers too large for a double are refused.
double parse_number(std::string_view text);
// parse_number, and within the bounds of its kind (a price, a stock, a
// recipe quantity); a number beyond them, or a negative price, is refused
// like a wrong one.
double parse_figure(std::string_view text, Figure kind);

// A whole number in decimal digits of any script, with optional sign and
// white space around it. Values outside [min, max] are refused rather than
// wrapped or clamped.
long long parse_whole_number(std::string_view text, long long min = std::numeric_limits<long long>::min(),
                             long long max = std::numeric_limits<long long>::max());
std::optional<long long> try_parse_whole_number(std::string_view text);

// The text without Unicode white space at either end.
std::string strip(std::string_view text);

// The first value of a field the request cannot do without.
std::string required_field(const http::MultiMap& form, std::string_view name);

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
