#pragma once
// The system's own bounds on the numbers people write, and what a page shows
// for a stored figure it cannot show. Every route that writes a quantity, a
// price, an amount or a counted figure tests it here, so a value no
// restaurant reaches never lands in a row that pages and reports add up.
#include <cmath>
#include <string_view>

namespace pos {

enum class Figure {
  quantity,  // quantities of stock, sold or bought, and counted figures
  amount,    // prices, costs and amounts of money
};

inline constexpr double kMaxQuantity = 1'000'000;
inline constexpr double kMaxAmount = 1'000'000'000;

constexpr double largest(Figure kind) { return kind == Figure::quantity ? kMaxQuantity : kMaxAmount; }

// Finite and at most the bound of its kind in magnitude.
inline bool within_bounds(double value, Figure kind) {
  return std::isfinite(value) && std::fabs(value) <= largest(kind);
}

// Readers: a stored figure, or a sum of them, beyond this (or not finite) is
// shown as kUnshowableFigure rather than as digits a double no longer holds
// to the cent. It is the largest amount one line within bounds can reach.
inline constexpr double kLargestShownFigure = kMaxQuantity * kMaxAmount;
inline constexpr std::string_view kUnshowableFigure = "خارج النطاق";

inline bool showable_figure(double value) { return std::isfinite(value) && std::fabs(value) <= kLargestShownFigure; }

}  // namespace pos
