#pragma once
#include "core/app.hpp"

namespace pos::app {
// Registers every HTTP rule in its fixed order, and the page-sent hub events
// right after the first stretch of rows.
void register_routes(core::App& app);
}  // namespace pos::app
