/*
 * Fills the router in one fixed order: open rules first, then rules whose handlers sit behind
 * access::login_required, then the hub events sent from pages.
 */
#include "core/routes.hpp"

#include "access/auth.hpp"
#include "access/guard.hpp"
#include "access/users.hpp"
#include "pos/realtime_relays.hpp"
#include "reports/dashboard.hpp"

namespace pos::core {

namespace {
using Methods = std::vector<std::string>;
const Methods GET{"GET"};
const Methods POST{"POST"};
const Methods DELETE{"DELETE"};
const Methods GET_POST{"GET", "POST"};
}  // namespace

void register_routes(App& app) {
  auto& r = app.router();
  // Both helpers pass the rule, methods and endpoint name through unchanged; they differ only in
  // whether the handler is wrapped.
  auto open = [&](const char* rule, const Methods& m, const char* endpoint, http::Handler h) {
    r.add(rule, m, endpoint, std::move(h));
  };
  auto guarded = [&](const char* rule, const Methods& m, const char* endpoint, http::Handler h) {
    r.add(rule, m, endpoint, access::login_required(std::move(h)));
  };

  // These three stay open so that a visitor without a session can still reach login, logout and
  // the error page.
  open("/system-error", GET, "system_error", access::system_error);
  open("/logout", GET, "logout", access::logout);
  open("/login", GET_POST, "login", access::login);
  guarded("/Qormel/Dashboard/dashboard", GET, "dashboard", reports::dashboard);
  guarded("/users", GET_POST, "manage_users", access::manage_users);
  guarded("/users/edit/<username>", GET_POST, "edit_user", access::edit_user);
  guarded("/users/delete/<username>", DELETE, "delete_user", access::delete_user);

  // Page-sent hub events come right after the first stretch of rows.
  pos::register_pos_relays(app.hub());
}

}  // namespace pos::core
