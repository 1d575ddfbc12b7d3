#pragma once
// Texts of the printed receipts and tickets: amounts, and date-times taken as
// stored (no time-zone conversion) or from the local clock.
#include <ctime>
#include <optional>
#include <string>
#include <string_view>

namespace pos {

// Two decimals, the cents rounded half away from zero: 24.075 -> "24.08",
// -0.004 -> "0.00".
std::string money_text(double amount);

// A stock figure as stored, on six decimals with trailing zeros dropped:
// 0.0075 -> "0.0075", 3 -> "3", -0.5 -> "-0.5". Every page shows stock so.
std::string stock_text(double stock);

// A stored date-time "YYYY-MM-DD HH:MM:SS" (fractions ignored) as calendar
// fields; none when the text is not one.
std::optional<std::tm> parse_stored_datetime(std::string_view text);

// strftime in the "C" locale, so names and AM/PM are always English.
std::string format_moment(const std::tm& moment, const char* format);

// A stored date-time re-written with `format`; "" for a missing or unreadable one.
std::string reformat_stored(const std::optional<std::string>& stored, const char* format);

// The server's local clock, read once.
std::tm local_moment();

}  // namespace pos
