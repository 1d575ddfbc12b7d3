#pragma once
#include <stdexcept>
#include <string>
#include <vector>

#include "core/app.hpp"
#include "platform/xlsx/reader.hpp"

namespace pos::catalogue {

// The preparation-methods template, listing every composite product, and its
// import, which gives each listed product without a method the one of its row.
http::Response download_preparation_template(http::Request& req);
http::Response import_preparation_methods(http::Request& req);

struct KitLine {
  std::string code;
  std::string name;
};
std::string preparation_template(const std::vector<KitLine>& kits);

// A time the 32-bit minutes column cannot hold: the database would refuse it,
// and such a refusal ends the whole import.
class TimeOutOfRange : public std::out_of_range {
 public:
  using std::out_of_range::out_of_range;
};

// The minutes of a time cell, cut toward zero (12.9 is 12). Throws
// std::invalid_argument when the cell is empty or no number, TimeOutOfRange
// when the whole number does not fit the column.
long long prep_minutes(const xlsx::Cell& cell);

}  // namespace pos::catalogue
