#pragma once
// Money in whole cents: the one rounding of every amount the server computes
// and stores, and the decimals kept of quantities, unit prices and stock.
// Values are read from their decimal value (a stored 2.675 is the decimal
// 2.675, not the binary 2.67499...), and ties go away from zero.
#include <string>

namespace pos {

using Cents = long long;

// x * 10^digits to the nearest whole number, ties away from zero, judged on
// the decimal value of x to six more places. 0 for a value that is not finite.
long long scaled_half_away(double x, int digits);

// An amount as whole cents: 2.675 -> 268, -0.005 -> -1.
inline Cents to_cents(double amount) { return scaled_half_away(amount, 2); }
inline double from_cents(Cents cents) { return static_cast<double>(cents) / 100; }

// numerator / denominator to the nearest whole number, ties away from zero;
// exact for any product of two long longs. `denominator` must not be 0.
long long divide_half_away(__int128 numerator, __int128 denominator);

// A unit price kept to four decimals, in ten-thousandths.
inline long long price_units(double price) { return scaled_half_away(price, 4); }

// The figures that move stock, as the server keeps them (ties away from
// zero, on the decimal value): a typed quantity to three decimals (0.0005 ->
// 0.001), a unit price to four, and stock itself to six, fine enough for a
// recipe line of 0.0025 per unit sold; a counted figure replaces stock and a
// write-off may take all of it, so both keep stock's six. Every stock write
// lands on those six
// decimals, so that moves add up to the decimal figure (0.1 + 0.2 is 0.3)
// instead of drifting by binary remainders.
inline constexpr int kStockDecimals = 6;
inline double round_quantity(double quantity) { return static_cast<double>(scaled_half_away(quantity, 3)) / 1e3; }
inline double round_unit_price(double price) { return static_cast<double>(price_units(price)) / 1e4; }
inline double round_stock(double stock) { return static_cast<double>(scaled_half_away(stock, kStockDecimals)) / 1e6; }

// quantity units sold at `price`, in cents.
Cents line_cents(double price, long long quantity);

// `quantity` (kept to three decimals) at `price`, in cents.
Cents amount_cents(double price, double quantity);

// `percent` % of `amount`, in cents; the percentage is read to six decimals.
Cents percent_of(Cents amount, double percent);

// `amount` rounded to cents, as a double: 24.075 -> 24.08.
inline double round_cents(double amount) { return from_cents(to_cents(amount)); }

// A unit price as stored: at least two and at most four decimals (0.0445,
// 12.50, 3.125).
std::string unit_price_text(double price);

// x kept to `digits` decimals (0 to 6), trailing zeros dropped: 14.02, 10,
// -0.5; never "-0".
std::string decimals_text(double x, int digits);

// A quantity with at most three decimals and no trailing zeros: 14.02, 10.
std::string quantity_text(double quantity);

}  // namespace pos
