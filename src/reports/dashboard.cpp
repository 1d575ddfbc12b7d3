#include "reports/dashboard.hpp"

#include <utility>

namespace pos::reports {

namespace {
// Where a user without the report flag lands: the first flag he holds decides.
const std::pair<const char*, const char*> kLandingChain[] = {
    {"can_manage_inventory", "manage_products"},     {"can_access_tables_section", "pos"},
    {"can_manage_users", "manage_users"},            {"can_manage_buttons", "pos"},
    {"can_manage_products", "products_management"},  {"can_manage_categories", "products_management"},
    {"can_manage_suppliers", "products_management"}, {"can_view_purchase_history", "list_purchases"},
    {"can_view_purchase_edit", "list_purchases"},    {"can_manage_settings", "settings"},
    {"can_cancel_orders", "pos"},                    {"can_apply_discounts", "pos"},
    {"can_manage_tables", "pos"},                    {"can_view_kitchen_orders", "pos"},
};
}  // namespace

http::Response dashboard(http::Request& req) {
  if (!req.session.permission("can_view_reports")) {
    for (const auto& [flag, endpoint] : kLandingChain) {
      if (!req.session.permission(flag)) continue;
      // A page whose rule is not registered yet refuses like an empty chain.
      try {
        return core::redirect_to(endpoint);
      } catch (const std::invalid_argument&) {
        return http::Response::text("Access denied", 403);
      }
    }
    return http::Response::text("Access denied", 403);
  }
  return core::render_template(req, "Qormel/Dashboard/dashboard.html",
                               Json{{"permissions", req.session.permissions()}});
}

}  // namespace pos::reports
