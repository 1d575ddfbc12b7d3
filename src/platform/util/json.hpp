#pragma once
#include <nlohmann/json.hpp>

namespace pos {
// nlohmann::ordered_json keeps keys in insertion order, so JSON answers come out in
// the order the handlers build them.
using Json = nlohmann::ordered_json;
}  // namespace pos
