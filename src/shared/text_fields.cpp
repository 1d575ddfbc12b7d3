/*
 * Tests a text against the size the schema gives its column and words any refusal in English or
 * Arabic; check_text throws that same refusal as FieldRefusal.
 */
#include "shared/text_fields.hpp"

#include "core/model/schema.hpp"
#include "platform/util/utf8.hpp"

namespace pos {

std::optional<std::string> text_refusal(std::string_view text, const TextField& field) {
  const model::TextColumnSize column = model::text_column_size(field.table, field.column);
  const bool arabic = field.wording == Wording::arabic;
  const std::string label(field.label);
  const auto characters = utf8_characters(text);
  if (!characters) return arabic ? label + " ليس نصاً صالحاً" : label + " is not valid UTF-8 text";
  // A byte-sized column counts bytes and any other counts characters: with a size of 3, "ابc" is 3
  // characters but 5 bytes.
  if (column.in_bytes ? text.size() <= column.size : *characters <= column.size) return std::nullopt;
  if (column.in_bytes) return arabic ? label + " أطول من المسموح" : label + " is too long";
  const std::string most = std::to_string(column.size);
  return arabic ? label + " أطول من المسموح: " + most + " حرفاً على الأكثر"
                : label + " is too long: at most " + most + " characters";
}

void check_text(std::string_view text, const TextField& field) {
  if (auto refusal = text_refusal(text, field)) throw FieldRefusal(*refusal);
}

}  // namespace pos
