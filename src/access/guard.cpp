#include "access/guard.hpp"

#include "core/model/users.hpp"
#include "platform/util/log.hpp"
#include "shared/request_body.hpp"

namespace pos::access {

using core::kGenericError;

std::optional<long long> current_user_id(http::Request& req) {
  // Checked once a request: the later calls of its handler ask the same question.
  if (!req.verified_user_id) req.verified_user_id = model::session_user_id(*req.db, req.session);
  return req.verified_user_id;
}

namespace {

// A browser's own request for a page (a navigation, a form it posts itself) asks
// for HTML; the page scripts' calls ask for anything or for JSON, and send JSON.
bool asks_for_page(const http::Request& req) {
  const std::string accept = req.headers.get("Accept").value_or("");
  const std::string type = req.headers.get("Content-Type").value_or("");
  return accept.find("text/html") != std::string::npos && type.find("application/json") == std::string::npos;
}

// A failure in the guard or its view: one console line, the request's reads and
// writes rolled back, the error page.
http::Response failed(http::Request& req, const std::exception& e) {
  log_line("Error in login_required: ", e.what());
  req.db->rollback();
  return core::redirect_to("system_error", {{"message", kGenericError}});
}

}  // namespace

http::Handler login_required(http::Handler view) {
  return [view = std::move(view)](http::Request& req) -> http::Response {
    if (!req.session.username()) return core::redirect_to("login");
    std::optional<long long> user;
    try {
      user = current_user_id(req);
    } catch (const std::exception& e) {
      // The database failed, not the session: the request fails and the session is kept.
      http::Response out = failed(req, e);
      return asks_for_page(req) ? out : http::Response::json(Json{{"error", kGenericError}}, 503);
    }
    if (!user) {
      req.session.clear();
      return core::redirect_to("login");
    }
    http::Response out;
    try {
      out = view(req);
    } catch (const BodyRefusal& refusal) {
      // A body the view cannot use, refused before it wrote anything: the
      // client's mistake, answered 400 naming it, without the error page.
      req.db->rollback();
      out = refusal_answer(refusal);
    } catch (const std::exception& e) {
      return failed(req, e);
    }
    out.headers.set("Cache-Control", "no-store, no-cache, must-revalidate, max-age=0");
    out.headers.set("Pragma", "no-cache");
    out.headers.set("Expires", "-1");
    return out;
  };
}

bool realtime_session_allowed(const std::string& cookie_header) {
  return core::app().session_of_existing_user(cookie_header).has_value();
}

std::string realtime_user_of(const std::string& cookie_header) {
  auto session = core::app().session_of_cookie(cookie_header);
  auto user = session ? session->user_id() : std::nullopt;
  return user ? std::to_string(*user) : std::string();
}

http::Response system_error(http::Request& req) {
  std::string message = req.query.get_or("message");
  if (message.empty()) message = kGenericError;
  return core::render_template(req, "system_error.html", Json{{"message", message}});
}

http::Response handle_error(http::Request& req) {
  return core::render_template(req, "system_error.html", Json{{"message", kGenericError}});
}

}  // namespace pos::access
