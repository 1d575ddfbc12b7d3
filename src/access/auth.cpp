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
#include <optional>
#include <vector>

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

// A browser that has signed in keeps a mark of it: a long-lived cookie signed with
// the server's key, naming the device (a random token of its own) and the user rows
// that signed in from it, newest first. It only gives a place on the password lane:
// the password is checked as for anyone.
constexpr const char* kDeviceCookie = "device";
constexpr std::size_t kUsersPerDevice = 16;
constexpr long long kDeviceMarkSeconds = 400LL * 24 * 3600;  // as long as browsers keep a cookie

struct DeviceMark {
  std::string device;
  std::vector<long long> users;
};

std::optional<DeviceMark> device_mark(const http::Request& req) {
  auto data = core::app().signed_cookie(req, kDeviceCookie);
  if (!data) return std::nullopt;
  auto device = data->find("device");
  auto users = data->find("users");
  if (device == data->end() || !device->is_string() || users == data->end() || !users->is_array())
    return std::nullopt;
  DeviceMark mark{device->get<std::string>(), {}};
  for (const auto& id : *users)
    if (id.is_number_integer() && mark.users.size() < kUsersPerDevice) mark.users.push_back(id.get<long long>());
  return mark;
}

// The mark renewed with `user` first; a browser without one gets a device of its own.
void mark_device(http::Response& out, std::optional<DeviceMark> mark, const model::User& user) {
  if (!mark) mark = DeviceMark{crypto::random_token(16), {}};
  std::erase(mark->users, user.id);
  mark->users.insert(mark->users.begin(), user.id);
  if (mark->users.size() > kUsersPerDevice) mark->users.resize(kUsersPerDevice);
  const std::string value = core::app().sign_cookie(kDeviceCookie, Json{{"device", mark->device}, {"users", mark->users}});
  // Only the sign-in page and its post carry it; browsers send it there before the
  // cookies of the whole site, so it is among the first values read.
  out.headers.add("Set-Cookie", std::string(kDeviceCookie) + "=" + value + "; Max-Age=" +
                                    std::to_string(kDeviceMarkSeconds) + "; HttpOnly; Path=/login; SameSite=Lax");
}

// Wrong passwords typed on a marked device for one of the users it knows.
DeviceFailures& device_failures() {
  static DeviceFailures failures(kFreeFailures);
  return failures;
}

struct KnownDevice {
  std::string device;
  long long user = 0;
};

// The device of a sign-in whose browser signed in before as the user row the typed
// name finds (a user deleted and made again is another row), with that row, or none.
std::optional<KnownDevice> known_device(const http::Request& req, const std::string& username) {
  auto mark = device_mark(req);
  if (!mark || mark->users.empty()) return std::nullopt;
  db::Session db(core::app().pool());
  auto user = model::find_user_by_username(db, username);
  if (!user || std::find(mark->users.begin(), mark->users.end(), user->id) == mark->users.end()) return std::nullopt;
  return KnownDevice{mark->device, user->id};
}

// A known device's sign-in goes before all others, in places of its own, held back
// by neither its address's nor its name's records while that user has no wait of
// its own on the device: neither a flood of new addresses nor one against the name
// nor from its address keeps a till out. Otherwise a sign-in is checked first, in
// places the failing ones cannot take, while neither its address nor the typed name
// has failed lately (and its address has no other on the lane).
core::App::Admission admit_sign_in(http::Request& req) {
  const auto now = GuessDelay::Clock::now();
  auto username = req.form().get("username");
  if (username) {
    auto known = known_device(req, *username);
    if (known && device_failures().may_go_first(known->device, known->user, now))
      return {{}, now, FairLane::Rank::foremost, "device " + known->device};
  }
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
  if (username) {
    const std::string key = name_key(*username);
    at = std::max(*at, name_failures().ready(key, now, kLongestHold));
    clean = clean && !name_failures().failed_lately(key, now);
  }
  return {{}, *at, clean ? FairLane::Rank::first : FairLane::Rank::ordinary};
}

// The user row the typed name finds, and whether the password is its.
struct Checked {
  std::optional<model::User> user;
  bool matches = false;
};

Checked check_password_of(db::Session& db, std::string_view username, std::string_view password) {
  auto user = model::find_user_by_username(db, username);
  const bool matches =
      crypto::verify_password(password, user ? user->password : crypto::dummy_password_hash()) && user;
  return {std::move(user), matches};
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
               app.config().password_clean_places, app.config().password_known_places);
  app.claim_for_lane(kPasswordLane, "login", "POST", login_busy, admit_sign_in);
}

std::optional<model::User> check_credentials(db::Session& db, std::string_view username, std::string_view password) {
  auto checked = check_password_of(db, username, password);
  if (!checked.matches) return std::nullopt;
  return checked.user;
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

    auto [user, matches] = check_password_of(*req.db, *username, *password);
    auto mark = device_mark(req);
    if (!matches) {
      const auto now = GuessDelay::Clock::now();
      address_failures().failed(req.client_address, now);
      name_failures().failed(name_key(*username), now);
      if (mark && user) device_failures().failed(mark->device, user->id, now);
      req.session.flash(kWrongCredentials, "error");
      return core::redirect_to("login");
    }
    address_failures().succeeded(req.client_address);
    name_failures().succeeded(name_key(*username));
    if (mark) device_failures().succeeded(mark->device, user->id);
    set_session_user(req.session, *req.db, *user);
    http::Response out = core::redirect_to("dashboard");
    mark_device(out, std::move(mark), *user);
    return out;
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
