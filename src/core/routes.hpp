#pragma once
#include "core/app.hpp"

namespace pos::core {
// Registers every HTTP rule in its fixed order, and the page-sent hub events
// right after the first stretch of rows.
void register_routes(App& app);
}  // namespace pos::core
