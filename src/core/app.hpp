#pragma once
// The process-wide objects (`app`, the real-time hub, the database pool) and the
// helpers every handler uses: rendering a page, building links, redirecting.
#include "core/config.hpp"
#include "platform/db/db.hpp"
#include "platform/http/router.hpp"
#include "platform/http/session_cookie.hpp"
#include "platform/realtime/hub.hpp"
#include "platform/realtime/scheduler.hpp"
#include "platform/templates/renderer.hpp"
#include "platform/util/fair_lane.hpp"
#include "platform/util/thread_pool.hpp"

#include <chrono>
#include <functional>
#include <initializer_list>
#include <map>
#include <memory>
#include <optional>
#include <string_view>

namespace pos::core {

using http::Request;
using http::Response;

inline constexpr const char* kGenericError = "حدث خطأ في النظام. يرجى المحاولة مرة أخرى.";

// The text of a failure as an answer may carry it. A database error's own
// words name the database, its tables and columns and the values it refused,
// so the answer gets the generic message instead, and the console a line with them.
std::string answer_text(const std::exception& e);

class App {
 public:
  explicit App(Config config);
  ~App();

  const Config& config() const { return config_; }
  http::Router& router() { return router_; }
  realtime::Hub& hub() { return *hub_; }
  db::Pool& pool() { return *pool_; }
  const templates::Renderer& renderer() const { return *renderer_; }
  // The session a request's cookie carries when its signature holds, or none.
  std::optional<http::Session> session_of(const Request& req) const;
  // The same from a Cookie header alone (a real-time handshake, a request's head).
  std::optional<http::Session> session_of_cookie(std::string_view cookie_header) const;
  // The same, when its user still exists (`model::session_user_id`).
  std::optional<http::Session> session_of_existing_user(std::string_view cookie_header);
  // Another cookie than the session's signed with the same key (a device's mark).
  // The signed value names the cookie it was made for, so no value passes for
  // another cookie's (nor for a session).
  std::string sign_cookie(std::string_view name, Json data) const;
  std::optional<Json> signed_cookie(const Request& req, std::string_view name) const;
  ThreadPool& workers() { return *workers_; }

  // Values every page receives (company settings and logo).
  using ContextProvider = std::function<void(Request&, Json& values)>;
  void set_context_provider(ContextProvider p) { context_provider_ = std::move(p); }
  // Answers every error that no guard catches, and requests that match no rule.
  using ErrorHandler = std::function<Response(Request&)>;
  void set_error_handler(ErrorHandler h) { error_handler_ = std::move(h); }

  Response render(Request& req, const std::string& name, Json values, int status = 200) const;
  // A page with one long list, rendered a row at a time (templates::Renderer::render_list).
  Response render_list(Request& req, const std::string& name, Json values, const std::string& list, std::size_t rows,
                       const templates::Renderer::RowAt& row_at) const;
  // Runs one request end to end (static files, routing, session cookie, errors).
  Response dispatch(Request& req);
  // Any thread: runs the request on its lane (the worker pool, within its client's
  // share, unless a lane claims it) and hands the answer to `reply` there. A request
  // whose client has left before its turn is not run and `reply` is never called.
  using Reply = std::function<void(Response)>;
  void handle(Request req, Reply reply);
  // A lane of its own named `lane`, `threads` wide, holding at most `max_waiting`
  // requests beside the running ones (held on a timer or queued), and at most
  // `max_per_client` of one client address (or other key) and rank; the clients'
  // requests are taken in turn. `kept_for_known` of those places are kept for
  // requests admitted as known and `kept_for_clean` more for those and the clean
  // ones; known requests go first, then clean ones.
  void add_lane(std::string lane, unsigned threads, std::size_t max_waiting, std::size_t max_per_client,
                std::size_t kept_for_clean = 0, std::size_t kept_for_known = 0);
  // Before a claimed request joins its lane (on a worker): join at once
  // (`not_before` now or past), later (held on a timer, no thread waits, its place
  // on the lane kept meanwhile), or be answered at once by `refuse`. Its `rank`
  // says which of the lane's kept places it may take and when its turn comes:
  // `first` for a client with no recent failure behind it (an ordinary place while
  // its address has another request on the lane), `foremost` for a known one. Its
  // room is counted under `key`, the client address unless given.
  struct Admission {
    http::Handler refuse;
    std::chrono::steady_clock::time_point not_before{};
    FairLane::Rank rank = FairLane::Rank::ordinary;
    std::string key;
  };
  using Admit = std::function<Admission(Request&)>;
  // Requests of `endpoint` with `method` run on `lane`; `admit`, when given, is
  // asked first; when the lane has no room for the client, `busy` answers at once
  // (on a worker).
  void claim_for_lane(const std::string& lane, std::string endpoint, std::string method, http::Handler busy,
                      Admit admit = {});
  // Requests of these endpoints may bring a body over the form limit (a file), each
  // only when its session cookie is signed and holds the flag its handler checks
  // (endpoint, flag); refused with 403 before the body otherwise. Every other body is small.
  void take_uploads(std::initializer_list<std::pair<const char*, const char*>> endpoints_and_flags) {
    upload_endpoints_.insert(endpoints_and_flags.begin(), endpoints_and_flags.end());
  }
  // Back-office work whose cost grows with the stored data (reports and their data,
  // the dashboard's figures, exports and imports): a request of one of these
  // endpoints whose signed session holds the endpoint's flag (empty: any signed-in
  // user) runs on the back office's own threads, `back_office_workers` of them
  // across all clients, the clients taken in turn; its further requests wait there
  // without holding a worker, so the selling path never waits behind them. A
  // session without the flag is refused by the handler at once, on the workers.
  void take_back_office(std::initializer_list<std::pair<const char*, const char*>> endpoints_and_flags) {
    back_office_endpoints_.insert(endpoints_and_flags.begin(), endpoints_and_flags.end());
  }
  // Binds and serves until stopped; throws when serving fails.
  void serve();
  void stop();

 private:
  // What every page receives beside its own values (the context provider's, the flashes).
  void add_page_context(Request& req, Json& values) const;
  Response serve_static(Request& req, std::string_view relative);
  Response handle_error(Request& req);
  // The session and cookie around `view` (or the routed handler), on `dbs`.
  Response run(Request& req, const http::Handler* view, db::Session& dbs);
  // What the request left for after its answer; failures are logged.
  static void finish(Request& req);
  struct Lane {
    std::string name;
    std::unique_ptr<FairLane> pool;
  };
  struct Claim {
    std::string endpoint;
    std::string method;
    FairLane* pool;
    http::Handler busy;
    Admit admit;
  };
  // Whose share of the workers a request runs in: the signed-in user of its session
  // cookie, or else its client address.
  std::string client_key(const Request& req) const;
  // Socket thread, the cookie read: the route of `req` when where it runs depends
  // on it (a method a lane takes, or a signed-in session), its path variables set;
  // nullptr otherwise, or when no rule takes it (the worker then routes it).
  const http::Route* routed_here(Request& req) const;
  // The claim on `req` of `route`, or nullptr for the worker pool.
  const Claim* claim_of(const Request& req, const http::Route& route) const;
  // Whether `req` of `route` runs on the back office's threads.
  bool back_office(const Request& req, const http::Route& route) const;
  // A back-office answer leaves its thread: its body past the spool's window moves to
  // the answer spool (waiting for room on disk while its client stays). False when it
  // must go from memory (larger than the spool takes, or its file failed): its thread
  // then waits until it has been written.
  static bool to_spool(const Request& req, Response& out);
  // From a request's head alone (socket thread): the flag a route that receives files
  // needs, or empty for any other route.
  std::string upload_flag(std::string_view method, std::string_view raw_path) const;

  Config config_;
  http::Router router_;
  http::SessionSigner signer_;
  std::unique_ptr<ThreadPool> workers_;
  std::unique_ptr<ThreadPool> back_office_;
  std::unique_ptr<realtime::Hub> hub_;
  std::unique_ptr<db::Pool> pool_;
  std::unique_ptr<templates::Renderer> renderer_;
  std::vector<Lane> lanes_;
  std::vector<Claim> claims_;
  std::map<std::string, std::string, std::less<>> upload_endpoints_;
  std::map<std::string, std::string, std::less<>> back_office_endpoints_;
  std::unique_ptr<realtime::Scheduler> timer_;
  ContextProvider context_provider_;
  ErrorHandler error_handler_;
  struct ServerHolder;
  std::unique_ptr<ServerHolder> server_;
};

// The one application of the process; set by start-up.
App& app();
void set_app(App* a);

Response render_template(Request& req, const std::string& name, Json values = Json::object(), int status = 200);
// A page whose list `list` has `rows` rows, the values of row `i` made by `row_at(i)` as
// its turn comes: for lists that grow with the years, whose rows' values would
// otherwise all be held at once beside the page.
Response render_list_template(Request& req, const std::string& name, Json values, const std::string& list,
                              std::size_t rows, const templates::Renderer::RowAt& row_at);
std::string url_for(std::string_view endpoint, const std::vector<std::pair<std::string, std::string>>& values = {});
Response redirect_to(std::string_view endpoint, const std::vector<std::pair<std::string, std::string>>& values = {});

}  // namespace pos::core
