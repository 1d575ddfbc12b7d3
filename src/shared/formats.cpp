/*
 * Turns stored figures and date-times into display text. Money goes through whole cents, stock
 * uses fixed decimals, and figures that cannot be shown print the unshowable-figure text. Stored
 * "YYYY-MM-DD HH:MM:SS" texts are parsed into a tm and reformatted with time_put patterns in the
 * classic locale.
 */
#include "shared/formats.hpp"

#include "platform/util/cents.hpp"

#include <cstdio>
#include <ctime>
#include <locale>
#include <sstream>

#include "core/bounds.hpp"

namespace pos {

std::string money_text(double amount) {
  if (!showable_figure(amount)) return std::string(kUnshowableFigure);
  const Cents cents = to_cents(amount);
  // Negated in unsigned arithmetic so even the most negative cents value has a magnitude; -1234
  // cents prints "-12.34".
  const unsigned long long magnitude =
      cents < 0 ? 0ULL - static_cast<unsigned long long>(cents) : static_cast<unsigned long long>(cents);
  char buf[64];
  std::snprintf(buf, sizeof buf, "%s%llu.%02llu", cents < 0 ? "-" : "", magnitude / 100, magnitude % 100);
  return buf;
}

std::string stock_text(double stock) {
  return showable_figure(stock) ? decimals_text(stock, kStockDecimals) : std::string(kUnshowableFigure);
}

std::optional<std::tm> parse_stored_datetime(std::string_view text) {
  std::string s(text);
  int y = 0, mo = 0, d = 0, h = 0, mi = 0, sec = 0;
  int used = 0;
  if (std::sscanf(s.c_str(), "%4d-%2d-%2d %2d:%2d:%2d%n", &y, &mo, &d, &h, &mi, &sec, &used) != 6)
    return std::nullopt;
  // A day past its month's end is not refused here; timegm rolls 2023-02-31 into 2023-03-03.
  if (mo < 1 || mo > 12 || d < 1 || d > 31 || h > 23 || mi > 59 || sec > 60) return std::nullopt;
  std::tm tm{};
  tm.tm_year = y - 1900;
  tm.tm_mon = mo - 1;
  tm.tm_mday = d;
  tm.tm_hour = h;
  tm.tm_min = mi;
  tm.tm_sec = sec;
  tm.tm_isdst = -1;
  // Weekday and day of the year for the formats that name them; timegm keeps
  // the fields as they are (no zone is applied).
  std::tm copy = tm;
  std::time_t t = timegm(&copy);
  std::tm full{};
  gmtime_r(&t, &full);
  return full;
}

std::string format_moment(const std::tm& moment, const char* format) {
  // The classic locale whatever the process's: the receipts print English
  // month names and AM/PM.
  std::ostringstream out;
  out.imbue(std::locale::classic());
  const auto& facet = std::use_facet<std::time_put<char>>(out.getloc());
  std::string_view f(format);
  facet.put(std::ostreambuf_iterator<char>(out), out, ' ', &moment, f.data(), f.data() + f.size());
  return out.str();
}

std::string reformat_stored(const std::optional<std::string>& stored, const char* format) {
  // A missing text and one that does not parse both give the empty string.
  if (!stored) return "";
  auto moment = parse_stored_datetime(*stored);
  return moment ? format_moment(*moment, format) : "";
}

std::tm local_moment() {
  std::time_t now = std::time(nullptr);
  std::tm tm{};
  // The server's local time, from the POSIX localtime_r.
  localtime_r(&now, &tm);
  return tm;
}

}  // namespace pos
