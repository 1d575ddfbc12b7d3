/*
 * Declares the request handler that renders or redirects to the dashboard.
 */
#pragma once
#include "core/app.hpp"

namespace pos::reports {
http::Response dashboard(http::Request& req);
}
