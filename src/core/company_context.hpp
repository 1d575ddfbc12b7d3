#pragma once
#include "core/app.hpp"

namespace pos::core {
// The page-context provider: `company_settings`, `company_logo` and the user's
// `permissions` (for the menu) for every page.
void inject_company_settings(Request& req, Json& values);
}  // namespace pos::core
