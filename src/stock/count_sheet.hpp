#pragma once
// The count sheet: every countable product with its stock and an empty
// column for the figure counted, written and read back in one layout.
#include <optional>
#include <string>
#include <vector>

#include "core/model/catalogue.hpp"
#include "platform/xlsx/reader.hpp"

namespace pos::stock {

// The workbook's bytes: one sheet "Inventory Count", columns Code, Product
// Name, Type, Current Stock, Actual Count (empty), Difference (=E<n>-D<n>).
std::string count_sheet(const std::vector<model::Product>& items);

// A counted figure as a sheet cell holds it. nullopt: the cell holds no value
// (empty, or a text of blanks only), so the row is skipped. Throws
// std::invalid_argument("Invalid count") for anything that is no count: a
// text that is no decimal number, a formula, a date, a negative number, a figure beyond the bounds.
std::optional<double> counted_figure(const xlsx::Cell& cell);

// A code cell that names no product: no value, an empty text, or zero.
bool empty_code(const xlsx::Cell& cell);

}  // namespace pos::stock
