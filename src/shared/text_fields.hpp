#pragma once
// Texts people type or upload, tested against the column that stores them
// before anything is written: well-formed UTF-8, and no longer than the
// column holds (characters for VARCHAR, bytes for TEXT, as the schema
// declares them). The database would refuse such a value with its own words,
// naming itself and its tables; the route refuses it first, naming the field.
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

namespace pos {

enum class Wording { english, arabic };

// A text field of a request and the column it is stored in.
struct TextField {
  std::string_view table;
  std::string_view column;
  std::string_view label;  // the field as the page or the request names it
  Wording wording = Wording::english;
};

// A value refused before the database; what() names the field.
class FieldRefusal : public std::invalid_argument {
 public:
  using std::invalid_argument::invalid_argument;
};

// nullopt when `text` may be stored in the field's column; otherwise the
// refusal, in the field's wording.
std::optional<std::string> text_refusal(std::string_view text, const TextField& field);

// text_refusal, thrown as FieldRefusal.
void check_text(std::string_view text, const TextField& field);

}  // namespace pos
