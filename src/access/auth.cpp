#include "access/auth.hpp"

#include "access/permissions.hpp"
#include "core/model/users.hpp"
#include "platform/crypto/crypto.hpp"
#include "platform/util/log.hpp"

#include <atomic>
#include <chrono>
#include <cstdio>

namespace pos::access {

namespace {
constexpr const char* kWrongCredentials = "Username or Password is incorrect";
// As wide as the password checks that may run at once (each takes 64 MiB).
constexpr unsigned kPasswordThreads = 4;
// Room for a whole shift signing in at once (about 6 s of waiting at ~0.2 s
// per check), while a flood of hundreds is still turned away at once.
constexpr std::size_t kPasswordWaiting = 128;

// One console line a second at most, however fast a flood comes.
void report_turned_away() {
  static std::atomic<long long> turned_away{0};
  static std::atomic<long long> last_report_ms{0};
  turned_away.fetch_add(1);
  const long long now = std::chrono::duration_cast<std::chrono::milliseconds>(
                            std::chrono::steady_clock::now().time_since_epoch())
                            .count();
  long long last = last_report_ms.load();
  if (now - last < 1000 || !last_report_ms.compare_exchange_strong(last, now)) return;
  log_line("Sign-in queue full: ", std::to_string(turned_away.exchange(0)) + " sign-ins refused without a check");
}

http::Response login_busy(http::Request& req) {
  report_turned_away();
  req.session.flash(kWrongCredentials, "error");
  return core::redirect_to("login");
}
}  // namespace

void use_password_lane(core::App& app) {
  (void)crypto::dummy_password_hash();  // made at start, not in the first unknown name's answer
  app.add_lane(kPasswordLane, kPasswordThreads, kPasswordWaiting);
  app.claim_for_lane(kPasswordLane, "login", "POST", login_busy);
}

std::optional<model::User> check_credentials(db::Session& db, std::string_view username, std::string_view password) {
  auto user = model::find_user_by_username(db, username);
  const bool match = crypto::verify_password(password, user ? user->password : crypto::dummy_password_hash());
  if (!user || !match) return std::nullopt;
  return user;
}

void set_session_user(http::Session& session, db::Session& db, const model::User& user) {
  session.set("username", user.username);
  session.set("user_id", user.id);
  if (auto row = model::first_permission_row(db, user.id)) {
    session.set("permissions", permission_flags_dict(row->flags()));
  } else {
    session.erase("permissions");
  }
}

http::Response login(http::Request& req) {
  if (req.method != "POST") return core::render_template(req, "login.html");
  try {
    const auto& form = req.form();
    auto username = form.get("username");
    auto password = form.get("password");
    if (!username) throw std::runtime_error("missing form field 'username'");
    if (!password) throw std::runtime_error("missing form field 'password'");

    auto user = check_credentials(*req.db, *username, *password);
    if (!user) {
      req.session.flash(kWrongCredentials, "error");
      return core::redirect_to("login");
    }
    set_session_user(req.session, *req.db, *user);
    return core::redirect_to("dashboard");
  } catch (const db::Error&) {
    // The server's own text may name hosts or accounts; the visitor gets none of it.
    req.db->rollback();
    req.session.flash(std::string("حدث خطأ: ") + "database unavailable");
    return core::redirect_to("login");
  } catch (const std::exception& e) {
    req.db->rollback();
    req.session.flash(std::string("حدث خطأ: ") + e.what());
    return core::redirect_to("login");
  }
}

http::Response logout(http::Request& req) {
  req.session.clear();
  const double now =
      std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
  char stamp[64];
  std::snprintf(stamp, sizeof stamp, "%.6f", now);
  http::Response out = core::redirect_to("login", {{"nocache", stamp}});
  out.headers.set("Clear-Site-Data", "\"cache\", \"cookie\", \"storage\"");
  return out;
}

}  // namespace pos::access
