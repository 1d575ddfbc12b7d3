#pragma once
// The system's own bounds on the numbers people write, and what a page shows
// for a stored figure it cannot show. Every route that writes a quantity, a
// price, an amount or a counted figure tests it here, so a value no
// restaurant reaches never lands in a row that pages and reports add up.
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <string_view>

#include "platform/util/cents.hpp"

namespace pos {

enum class Figure {
  quantity,  // quantities of stock, sold or bought, and counted figures
  amount,    // costs and amounts of money
  price,     // a product's cost or selling price: an amount never below zero
  stock,     // a stock written as it stands (opening, replaced): never below zero
  per_unit,  // a recipe line's quantity per unit sold: above zero, or a sale
             // would put stock back or take nothing
};

inline constexpr double kMaxQuantity = 1'000'000;
inline constexpr double kMaxAmount = 1'000'000'000;

constexpr double largest(Figure kind) {
  return kind == Figure::amount || kind == Figure::price ? kMaxAmount : kMaxQuantity;
}

// A figure as it is stored, rounded once here: a price keeps four decimals
// (what a sale charges and the export shows), a stock and a recipe quantity
// keep the six decimals of every stock; "-0" becomes 0.
inline double stored_figure(double value, Figure kind) {
  switch (kind) {
    case Figure::price:
      return round_unit_price(value) + 0.0;
    case Figure::stock:
    case Figure::per_unit:
      return round_stock(value) + 0.0;
    default:
      return value + 0.0;
  }
}

// The figure's own sign rule, judged on the figure as it will be stored: a
// price or a stock is never negative (zero is a price: a free extra), a
// recipe quantity is above zero (0.0000004 keeps nothing and is refused like 0).
inline bool sign_allowed(double value, Figure kind) {
  const double kept = stored_figure(value, kind);
  if (kind == Figure::price || kind == Figure::stock) return kept >= 0;
  if (kind == Figure::per_unit) return kept > 0;
  return true;
}

// Finite, at most the bound of its kind in magnitude, and of its sign.
inline bool within_bounds(double value, Figure kind) {
  return std::isfinite(value) && std::fabs(value) <= largest(kind) && sign_allowed(value, kind);
}

// The most lines a cart posted to a save or a sale may have: a guest's order has
// far fewer, and the selling pages post one line a product. A longer cart is
// refused before the database is asked anything.
inline constexpr std::size_t kMaxCartLines = 200;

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
