#include "access/auth.hpp"

#include "access/guess_delay.hpp"
#include "access/permissions.hpp"
#include "core/model/users.hpp"
#include "platform/crypto/crypto.hpp"
#include "platform/util/log.hpp"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <functional>

namespace pos::access {

namespace {
constexpr const char* kWrongCredentials = "Username or Password is incorrect";
// As wide as the password checks that may run at once (each takes 64 MiB).
constexpr unsigned kPasswordThreads = 4;
// Room for a whole shift signing in at once (about 6 s of waiting at ~0.2 s
// per check), while a flood of hundreds is still turned away at once.
constexpr std::size_t kPasswordWaiting = 128;
// One address (a till) holds this many at most, so 16 flooding addresses are
// needed to fill the lane, and the addresses are served in turn.
constexpr std::size_t kPasswordPerClient = 8;

// Wrong passwords in a row slow down the address they come from and the name they
// were typed for: five slips cost nothing, then each failure doubles the wait.
// Every sign-in is answered within a few seconds: an address whose wait is longer
// is turned away at once, and a name's wait (which anyone can run up) only ever
// holds a sign-in back for that long, so a flood never keeps the user out.
constexpr unsigned kFreeFailures = 5;
constexpr std::chrono::seconds kLongestHold{3};

GuessDelay& address_failures() {
  static GuessDelay delay(kFreeFailures);
  return delay;
}

GuessDelay& name_failures() {
  static GuessDelay delay(kFreeFailures);
  return delay;
}

// A typed name may be long: its records are kept under a short digest.
std::string name_key(std::string_view username) { return std::to_string(std::hash<std::string_view>{}(username)); }

CountedLine& turned_away() {
  static CountedLine line("Sign-ins turned away without a check: ");
  return line;
}

// A till's sign-in is checked first, in places the failing ones cannot take, while
// neither its address nor the typed name has failed lately.
core::App::Admission admit_sign_in(http::Request& req) {
  const auto now = GuessDelay::Clock::now();
  auto& by_address = address_failures();
  auto at = by_address.admit(req.client_address, now, kLongestHold);
  if (!at) {
    const std::string message = too_many_attempts(by_address.wait_left(req.client_address, now));
    return {[message](http::Request& r) {
      turned_away().count();
      r.session.flash(message, "warning");
      return core::redirect_to("login");
    }};
  }
  bool clean = !by_address.failed_lately(req.client_address, now);
  if (auto username = req.form().get("username")) {
    const std::string key = name_key(*username);
    at = std::max(*at, name_failures().ready(key, now, kLongestHold));
    clean = clean && !name_failures().failed_lately(key, now);
  }
  return {{}, *at, clean};
}

http::Response login_busy(http::Request& req) {
  turned_away().count();
  req.session.flash(kBusy, "warning");
  return core::redirect_to("login");
}
}  // namespace

std::string too_many_attempts(std::chrono::steady_clock::duration wait) {
  const auto seconds = std::max<long long>(1, std::chrono::ceil<std::chrono::seconds>(wait).count());
  return "محاولات كثيرة جدًا، يرجى المحاولة مرة أخرى بعد " + std::to_string(seconds) + " ثانية";
}

void use_password_lane(core::App& app) {
  (void)crypto::dummy_password_hash();  // made at start, not in the first unknown name's answer
  app.add_lane(kPasswordLane, kPasswordThreads, kPasswordWaiting, kPasswordPerClient,
               app.config().password_clean_places);
  app.claim_for_lane(kPasswordLane, "login", "POST", login_busy, admit_sign_in);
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
      const auto now = GuessDelay::Clock::now();
      address_failures().failed(req.client_address, now);
      name_failures().failed(name_key(*username), now);
      req.session.flash(kWrongCredentials, "error");
      return core::redirect_to("login");
    }
    address_failures().succeeded(req.client_address);
    name_failures().succeeded(name_key(*username));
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
