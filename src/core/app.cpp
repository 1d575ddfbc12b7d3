#include "core/app.hpp"

#include "core/model/users.hpp"
#include "platform/http/answer_spool.hpp"
#include "platform/http/server.hpp"
#include "platform/http/static_files.hpp"
#include "platform/util/log.hpp"
#include "platform/util/memory.hpp"

#include <algorithm>
#include <future>
#include <mutex>

namespace pos::core {

namespace {
App* current_app = nullptr;

// An answer that goes from memory (larger than the spool takes) keeps its thread until
// it has been written; the socket cuts a reader that stops taking it (a minute without
// progress, or a trickle), and the write's end frees the thread. This only keeps a lost
// notice from holding the thread for good.
constexpr std::chrono::minutes kLongestWrite{30};

// The back-office places one client may hold at once (running, or answers made and
// not yet taken): half the threads, at least one, so one account's exports or slow
// readers always leave the others threads.
std::size_t back_office_share(unsigned threads) { return std::max<std::size_t>(1, threads / 2); }

// Back-office requests of one client waiting for its share: past them, 429 at once.
constexpr std::size_t kBackOfficeQueue = 64;

std::string content_type_for(const std::filesystem::path& p) {
  static const std::map<std::string, std::string> types = {
      {".css", "text/css; charset=utf-8"},   {".js", "text/javascript; charset=utf-8"},
      {".mjs", "text/javascript; charset=utf-8"},
      {".png", "image/png"},                 {".jpg", "image/jpeg"},
      {".jpeg", "image/jpeg"},               {".gif", "image/gif"},
      {".svg", "image/svg+xml"},             {".ico", "image/vnd.microsoft.icon"},
      {".webp", "image/webp"},               {".woff", "font/woff"},
      {".woff2", "font/woff2"},              {".ttf", "font/ttf"},
      {".map", "application/json"},          {".json", "application/json"},
      {".html", "text/html; charset=utf-8"}, {".txt", "text/plain; charset=utf-8"},
      {".xlsx", "application/vnd.openxmlformats-officedocument.spreadsheetml.sheet"}};
  std::string ext = p.extension().string();
  std::transform(ext.begin(), ext.end(), ext.begin(), [](unsigned char c) { return std::tolower(c); });
  auto it = types.find(ext);
  return it == types.end() ? "application/octet-stream" : it->second;
}
}  // namespace

App& app() { return *current_app; }
void set_app(App* a) { current_app = a; }

struct App::ServerHolder {
  std::unique_ptr<http::Server> server;
  std::mutex stop_mutex;
  bool stop_requested = false;
  http::StaticFiles static_files;
};

App::App(Config config)
    : config_(std::move(config)),
      signer_(config_.secret_key),
      workers_(std::make_unique<ThreadPool>(config_.worker_threads, 0, config_.workers_per_client)),
      // One client runs on half the back-office threads at most, its further jobs
      // waiting in its own queue; with others waiting, each finished job hands the
      // next turn to the client after it. The threads give way to the workers on a
      // busy processor: a till's save waits for no export's turn on a core.
      back_office_(std::make_unique<ThreadPool>(config_.back_office_workers, 0,
                                                back_office_share(config_.back_office_workers), 10,
                                                kBackOfficeQueue)),
      timer_(std::make_unique<realtime::Scheduler>()),
      server_(std::make_unique<ServerHolder>()) {
  realtime::HubSettings hs;
  hs.max_sessions_per_user = config_.realtime_per_user;
  hub_ = std::make_unique<realtime::Hub>(hs, [this](std::function<void()> job) { workers_->post(std::move(job)); });
  pool_ = std::make_unique<db::Pool>(config_.database);
  renderer_ = std::make_unique<templates::Renderer>(config_.home / "templates");
}

App::~App() {
  if (hub_) hub_->shutdown();
  if (timer_) timer_->stop();
  for (auto& lane : lanes_) lane.pool->stop();
  if (back_office_) back_office_->stop();
  if (workers_) workers_->stop();
}

void App::add_page_context(Request& req, Json& values) const {
  if (!values.is_object()) values = Json::object();
  if (context_provider_) context_provider_(req, values);
  if (!values.contains("flashes")) values["flashes"] = req.session.take_flashes();
  values["has_flashes"] = values["flashes"].is_array() && !values["flashes"].empty();
}

Response App::render(Request& req, const std::string& name, Json values, int status) const {
  add_page_context(req, values);
  return Response::html(renderer_->render(name, values), status);
}

Response App::render_list(Request& req, const std::string& name, Json values, const std::string& list,
                          std::size_t rows, const templates::Renderer::RowAt& row_at) const {
  add_page_context(req, values);
  return Response::html(renderer_->render_list(name, std::move(values), list, rows, row_at));
}

Response App::handle_error(Request& req) {
  try {
    if (error_handler_) return error_handler_(req);
  } catch (const std::exception&) {
    // The error page itself could not be rendered (for instance with the database down).
  }
  return Response::text("Internal Server Error", 500);
}

Response App::serve_static(Request& req, std::string_view relative) {
  // Refuse anything that could leave the folder: "..", absolute parts, links pointing outside.
  std::filesystem::path rel(relative);
  if (relative.empty() || rel.is_absolute()) return handle_error(req);
  for (const auto& part : rel)
    if (part == ".." || part == ".") return handle_error(req);
  std::error_code ec;
  const auto root = std::filesystem::canonical(config_.home / "static", ec);
  if (ec) return handle_error(req);
  const auto full = std::filesystem::canonical(root / rel, ec);
  if (ec || !std::filesystem::is_regular_file(full)) return handle_error(req);
  auto [root_end, full_it] = std::mismatch(root.begin(), root.end(), full.begin(), full.end());
  if (root_end != root.end()) return handle_error(req);
  auto answer = server_->static_files.answer(req, full, content_type_for(full));
  return answer ? std::move(*answer) : handle_error(req);
}

Response App::dispatch(Request& req) {
  db::Session dbs(*pool_);
  Response out = run(req, nullptr, dbs);
  finish(req);
  return out;
}

void App::finish(Request& req) {
  for (auto& work : req.take_after_answer()) {
    try {
      work();
    } catch (const std::exception& e) {
      log_line("Error after an answer: ", e.what());
    }
  }
}

Response App::run(Request& req, const http::Handler* view, db::Session& dbs) {
  // App::handle has read the cookie already; a request run otherwise is read here.
  if (req.session.data().empty())
    if (auto session = session_of(req)) req.session = std::move(*session);
  const bool had_session = !req.session.data().empty();
  req.db = &dbs;

  Response out;
  const bool is_static = req.path.rfind("/static/", 0) == 0;
  if ((req.method == "POST" || req.method == "DELETE") && http::foreign_origin(req)) {
    // A page of another origin (another port of this host is same-site, so the
    // cookie goes along) must not change anything in the user's name. Anyone can
    // send these as fast as they are answered: counted, never a line each.
    static CountedLine refused("Cross-origin requests refused: ");
    refused.count();
    out = Response::text("Access denied", 403);
  } else if (req.path.find('\0') != std::string::npos) {
    // No path of ours holds a NUL; in a file name it would cut the name short.
    out = Response::text("Not Found", 404);
  } else if (!view && is_static && (req.method == "GET" || req.method == "HEAD")) {
    out = serve_static(req, std::string_view(req.path).substr(8));
  } else {
    const http::Handler* handler = view;
    if (!handler) {
      http::Match m = router_.match(req.method, req.raw_path);
      if (m.route && m.method_allowed) {
        req.path_text = std::move(m.text);
        req.path_int = std::move(m.ints);
        handler = &m.route->handler;
      }
    }
    if (!handler) {
      out = handle_error(req);
    } else if (req.json_too_deep()) {
      // Invalid input on every route, refused here in the JSON routes' error shape; the
      // value is never built, so nothing can recurse through it.
      out = Response::json(Json{{"error", "The request body nests deeper than " + std::to_string(kMaxJsonDepth) +
                                              " levels"}},
                           400);
    } else {
      try {
        out = (*handler)(req);
      } catch (const std::exception& e) {
        log_line("Error in " + req.method + " " + req.path + ": ", e.what());
        dbs.rollback();
        out = handle_error(req);
      }
    }
  }
  if (req.session.modified()) {
    if (req.session.data().empty()) {
      if (had_session)
        out.headers.add("Set-Cookie", std::string(http::kSessionCookie) +
                                          "=; Expires=Thu, 01 Jan 1970 00:00:00 GMT; Max-Age=0; HttpOnly; Path=/; SameSite=Lax");
    } else {
      out.headers.add("Set-Cookie", std::string(http::kSessionCookie) + "=" + signer_.encode(req.session.data()) +
                                        "; HttpOnly; Path=/; SameSite=Lax");
    }
    out.headers.add("Vary", "Cookie");
  }
  return out;
}

void App::add_lane(std::string lane, unsigned threads, std::size_t max_waiting, std::size_t max_per_client,
                   std::size_t kept_for_clean, std::size_t kept_for_known) {
  lanes_.push_back(Lane{std::move(lane), std::make_unique<FairLane>(threads, threads + max_waiting, max_per_client,
                                                                    kept_for_clean, kept_for_known)});
}

void App::claim_for_lane(const std::string& lane, std::string endpoint, std::string method, http::Handler busy,
                         Admit admit) {
  auto it = std::find_if(lanes_.begin(), lanes_.end(), [&](const Lane& l) { return l.name == lane; });
  if (it == lanes_.end()) throw std::logic_error("no lane named " + lane);
  claims_.push_back(Claim{std::move(endpoint), std::move(method), it->pool.get(), std::move(busy), std::move(admit)});
}

void App::handle(Request req, Reply reply) {
  auto shared = std::make_shared<Request>(std::move(req));
  // The cookie is read once: its session is the one the admission and the view see,
  // and its user the client whose share of the workers the request runs in.
  if (auto session = session_of(*shared)) shared->session = std::move(*session);
  // `back_office`: the answer keeps its client's back-office place until it has been
  // taken (see below).
  auto job = [this, shared, reply](const http::Handler* view, bool back_office = false) {
    // Its client has left, or it gave way: nothing is run, and its connection is let
    // go unanswered (or was answered 503).
    if (!shared->begin()) return;
    std::shared_ptr<std::promise<void>> written;
    {
      Response out;
      // The answer leaves before the request's tail: the work it left for later and
      // the end of its reads (the session's rollback) do not delay it.
      db::Session dbs(*pool_);  // takes a connection at its first statement
      try {
        out = run(*shared, view, dbs);
      } catch (const std::exception& e) {
        log_line("Error in request dispatch: ", e.what());
        out = Response::text("Internal Server Error", 500);
      }
      if (back_office) {
        out.on_written = back_office_->keep_share(client_key(*shared));
        if (!to_spool(*shared, out)) {
          written = std::make_shared<std::promise<void>>();
          out.on_written = [written, release = std::move(out.on_written)] {
            release();
            written->set_value();
          };
        }
      }
      reply(std::move(out));
      finish(*shared);
    }
    if (written && written->get_future().wait_for(kLongestWrite) != std::future_status::ready)
      log_line("A back-office answer was not written in time; its thread goes on: ", shared->method + " " + shared->path);
  };
  // Where the request runs depends on its route for a method a lane takes and for a
  // signed-in session (the back office); the route is then found here, once, and the
  // thread that runs the request does not look it up again.
  const http::Route* route = routed_here(*shared);
  const http::Handler* view = route ? &route->handler : nullptr;
  if (const Claim* claim = route ? claim_of(*shared, *route) : nullptr) {
    // The admission may read the body (a sign-in's name) and the database, and
    // decides which of the lane's kept places the request may use: on a worker, not
    // here. A client's place on the lane is taken then, so one client cannot fill
    // it; the request keeps it while held, queued and running.
    workers_->post([this, job, claim, shared, view] {
      Admission admission;
      try {
        if (claim->admit) admission = claim->admit(*shared);
      } catch (const std::exception& e) {
        log_line("Error admitting a request: ", e.what());
      }
      if (admission.refuse) return job(&admission.refuse);
      FairLane* lane = claim->pool;
      auto place = lane->reserve(admission.key.empty() ? shared->client_address : admission.key, admission.rank);
      if (!place) return job(&claim->busy);
      auto join = [job, lane, place = *place, view] { lane->post(place, [job, view] { job(view); }); };
      if (admission.not_before > std::chrono::steady_clock::now()) {
        timer_->at(admission.not_before, join);
      } else {
        join();
      }
    });
    return;
  }
  auto gone = [shared] { return shared->dropped(); };
  // A report, an export, an import or a list that grows with the years waits for
  // the back office's threads, in turn with the other clients' back-office work, and
  // holds no worker meanwhile. Its answer may be large (megabytes): once made it frees
  // its thread and waits for its reader in the answer spool, but keeps its client's
  // place until taken, so one client's answers made and not yet taken are never more
  // than its share, however many connections ask and however slowly they read. Past
  // its queue a client's request is answered at once.
  if (route && back_office(*shared, *route)) {
    if (back_office_->post(client_key(*shared), [job, view] { job(view, true); }, std::move(gone))) return;
    if (!shared->begin()) return;
    static CountedLine refused("Back-office requests answered 429, their account's queue being full: ");
    refused.count();
    Response busy = Response::text(http::reason_phrase(429), 429);
    busy.headers.add("Retry-After", http::kRetryAfterSeconds);
    reply(std::move(busy));
    return;
  }
  // Within its client's share of the workers: one user (or one address without a
  // signed-in session) never holds them all.
  workers_->post(client_key(*shared), [job, view] { job(view); }, std::move(gone));
}

bool App::to_spool(const Request& req, Response& out) {
  // A HEAD request sends no body.
  if (req.method == "HEAD") return true;
  auto spooled = http::answer_spool().spool(out.body, [&req] { return req.dropped(); });
  switch (spooled.outcome) {
    case http::AnswerSpool::Outcome::spooled:
      out.spooled = std::move(spooled.body);
      // What making a large answer left with the allocator (its rows, its text) goes
      // back to the system now, not when some later request happens to trim it.
      release_free_memory();
      return true;
    case http::AnswerSpool::Outcome::fits:
    case http::AnswerSpool::Outcome::gone:
      return true;
    default:
      return false;
  }
}

const http::Route* App::routed_here(Request& req) const {
  // This runs on a socket thread: an anonymous request of a method no lane takes is
  // routed where it runs, as before.
  const bool lane_method =
      std::any_of(claims_.begin(), claims_.end(), [&](const Claim& claim) { return claim.method == req.method; });
  if (!lane_method && (back_office_endpoints_.empty() || !req.session.user_id())) return nullptr;
  http::Match m = router_.match(req.method, req.raw_path);
  if (!m.route || !m.method_allowed) return nullptr;
  req.path_text = std::move(m.text);
  req.path_int = std::move(m.ints);
  return m.route;
}

bool App::back_office(const Request& req, const http::Route& route) const {
  // Without a signed-in session the guard answers at once: that is no back-office work.
  if (!req.session.user_id()) return false;
  auto it = back_office_endpoints_.find(route.endpoint);
  return it != back_office_endpoints_.end() && (it->second.empty() || req.session.permission(it->second));
}

std::string App::client_key(const Request& req) const {
  // The cookie's signature was checked, without the database: whether the user
  // still exists is the route's check, and a forged name gets no share of its own.
  if (auto user = req.session.user_id()) return "user " + std::to_string(*user);
  return "address " + req.client_address;
}

const App::Claim* App::claim_of(const Request& req, const http::Route& route) const {
  for (const auto& claim : claims_)
    if (claim.method == req.method && route.endpoint == claim.endpoint) return &claim;
  return nullptr;
}

std::string App::upload_flag(std::string_view method, std::string_view raw_path) const {
  http::Match m = router_.match(method, raw_path);
  if (!m.route || !m.method_allowed) return {};
  auto it = upload_endpoints_.find(m.route->endpoint);
  return it == upload_endpoints_.end() ? std::string() : it->second;
}

std::optional<http::Session> App::session_of(const Request& req) const {
  auto cookie = req.cookie(http::kSessionCookie);
  if (!cookie) return std::nullopt;
  auto data = signer_.decode(*cookie);
  // Another cookie's signed value is no session.
  if (!data || data->contains("cookie")) return std::nullopt;
  return http::Session(std::move(*data));
}

std::optional<http::Session> App::session_of_cookie(std::string_view cookie_header) const {
  Request head;
  head.headers.add("Cookie", std::string(cookie_header));
  return session_of(head);
}

std::optional<http::Session> App::session_of_existing_user(std::string_view cookie_header) {
  auto session = session_of_cookie(cookie_header);
  if (!session) return std::nullopt;
  db::Session db(pool());
  if (!model::session_user_id(db, *session)) return std::nullopt;
  return session;
}

std::string App::sign_cookie(std::string_view name, Json data) const {
  data["cookie"] = name;
  return signer_.encode(data);
}

std::optional<Json> App::signed_cookie(const Request& req, std::string_view name) const {
  auto cookie = req.cookie(name);
  if (!cookie) return std::nullopt;
  auto data = signer_.decode(*cookie);
  if (!data) return std::nullopt;
  auto made_for = data->find("cookie");
  if (made_for == data->end() || !made_for->is_string() || made_for->get_ref<const std::string&>() != name)
    return std::nullopt;
  return data;
}

void App::serve() {
  http::ServerConfig sc;
  sc.host = config_.host;
  sc.port = config_.port;
  sc.io_threads = config_.io_threads;
  sc.max_form_bytes = config_.max_form_bytes;
  sc.anonymous_body_bytes = config_.anonymous_body_bytes;
  sc.body_memory_bytes = config_.body_memory_bytes;
  sc.max_connections = config_.max_connections;
  sc.max_connections_per_address = config_.max_connections_per_address;
  sc.bodies_per_client = config_.bodies_per_client;
  sc.head_seconds = config_.head_seconds;
  sc.body_stall_seconds = config_.body_stall_seconds;
  sc.answer_disk_bytes = config_.answer_disk_bytes;
  sc.answer_dir = config_.temp_dir;
  sc.upload_flag = [this](std::string_view method, std::string_view path) { return upload_flag(method, path); };
  sc.session_of_cookie = [this](std::string_view cookie) { return session_of_cookie(cookie); };
  {
    std::lock_guard lock(server_->stop_mutex);
    if (server_->stop_requested) return;
    server_->server = std::make_unique<http::Server>(
        sc, [this](Request&& req, http::Server::Reply reply) { handle(std::move(req), std::move(reply)); },
        hub_.get());
  }
  server_->server->run();
  std::lock_guard lock(server_->stop_mutex);  // a stop under way finishes before the caller tears down
}

void App::stop() {
  std::lock_guard lock(server_->stop_mutex);
  if (server_->stop_requested) return;
  server_->stop_requested = true;
  if (!server_->server) return;  // serve() has not begun: it returns at once
  // No new connection; real-time clients are told and let go; what the lanes and
  // workers hold runs to its end and is answered; then the sockets stop. The
  // database pool closes when the App goes.
  server_->server->close_listener();
  hub_->shutdown();
  for (auto& lane : lanes_) lane.pool->stop();
  back_office_->stop();
  workers_->stop();
  server_->server->stop();
}

Response render_template(Request& req, const std::string& name, Json values, int status) {
  return app().render(req, name, std::move(values), status);
}

Response render_list_template(Request& req, const std::string& name, Json values, const std::string& list,
                              std::size_t rows, const templates::Renderer::RowAt& row_at) {
  return app().render_list(req, name, std::move(values), list, rows, row_at);
}

std::string url_for(std::string_view endpoint, const std::vector<std::pair<std::string, std::string>>& values) {
  if (endpoint == "static") {
    for (const auto& [k, v] : values)
      if (k == "filename") return "/static/" + v;
  }
  return app().router().url_for(endpoint, values);
}

Response redirect_to(std::string_view endpoint, const std::vector<std::pair<std::string, std::string>>& values) {
  return Response::redirect(url_for(endpoint, values));
}

std::string answer_text(const std::exception& e) {
  if (!dynamic_cast<const db::Error*>(&e)) return e.what();
  // The answer hides the cause: the console keeps it.
  log_line("Database error answered with the generic message: ", e.what());
  return kGenericError;
}

}  // namespace pos::core
