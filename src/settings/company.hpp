#pragma once
#include "core/app.hpp"

namespace pos::settings {

// Uploaded logos larger than this are refused.
inline constexpr std::size_t kMaxLogoBytes = 2 * 1024 * 1024;

// POST /update_company_settings: company details, logo and mail settings from
// a form; complete mail settings are then tested by a login.
http::Response update_company_settings(http::Request& req);

}  // namespace pos::settings
