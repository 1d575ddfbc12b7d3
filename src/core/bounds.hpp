#pragma once
// The system's own bounds on the numbers people write, and what a page shows
// for a stored figure it cannot show. Every route that writes a quantity, a
// price, an amount or a counted figure tests it here, so a value no
// restaurant reaches never lands in a row that pages and reports add up.
#include <cmath>
#include <cstdint>
#include <limits>
#include <string_view>

namespace pos {

enum class Figure {
  quantity,  // quantities of stock, sold or bought, and counted figures
  amount,    // costs and amounts of money
  price,     // a product's cost or selling price: an amount never below zero
};

inline constexpr double kMaxQuantity = 1'000'000;
inline constexpr double kMaxAmount = 1'000'000'000;

constexpr double largest(Figure kind) { return kind == Figure::quantity ? kMaxQuantity : kMaxAmount; }

// Finite and at most the bound of its kind in magnitude; a price is never
// negative (zero is a price: a free extra).
inline bool within_bounds(double value, Figure kind) {
  if (kind == Figure::price && value < 0) return false;
  return std::isfinite(value) && std::fabs(value) <= largest(kind);
}

// Whole numbers written into INT columns (table numbers, ids): anything
// beyond is refused by the route, never left to the database.
inline bool fits_int_column(long long value) {
  return value >= std::numeric_limits<std::int32_t>::min() && value <= std::numeric_limits<std::int32_t>::max();
}

// Readers: a stored figure, or a sum of them, beyond this (or not finite) is
// shown as kUnshowableFigure rather than as digits a double no longer holds
// to the cent. It is the largest amount one line within bounds can reach.
inline constexpr double kLargestShownFigure = kMaxQuantity * kMaxAmount;
inline constexpr std::string_view kUnshowableFigure = "خارج النطاق";

inline bool showable_figure(double value) { return std::isfinite(value) && std::fabs(value) <= kLargestShownFigure; }

}  // namespace pos
