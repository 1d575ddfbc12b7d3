// The one translation unit that includes RESTinio.
#include "platform/http/server.hpp"

#include "platform/realtime/hub.hpp"
#include "platform/util/log.hpp"

#include <restinio/all.hpp>
#include <restinio/websocket/websocket.hpp>

#include <atomic>
#include <mutex>
#include <thread>

namespace pos::http {

namespace rws = restinio::websocket::basic;
using traits_t = restinio::default_traits_t;
using request_handle = restinio::request_handle_t;

namespace {

const char* reason_phrase(int status) {
  switch (status) {
    case 200: return "OK";
    case 201: return "Created";
    case 204: return "No Content";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 303: return "See Other";
    case 304: return "Not Modified";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 413: return "Payload Too Large";
    case 415: return "Unsupported Media Type";
    case 500: return "Internal Server Error";
    case 503: return "Service Unavailable";
    default: return "Status";
  }
}

void send_response(const request_handle& req, int status, const std::string& content_type,
                   const std::vector<std::pair<std::string, std::string>>& headers, std::string body) {
  auto resp = req->create_response(
      restinio::http_status_line_t{restinio::http_status_code_t{static_cast<std::uint16_t>(status)},
                                   reason_phrase(status)});
  if (!content_type.empty()) resp.append_header(restinio::http_field::content_type, content_type);
  for (const auto& [name, value] : headers) resp.append_header(name, value);
  if (req->header().method() != restinio::http_method_head()) resp.set_body(std::move(body));
  resp.done();
}

std::string header_or_empty(const request_handle& req, std::string_view name) {
  return std::string(req->header().get_field_or(name, ""));
}

realtime::TransportRequest transport_request(const request_handle& req) {
  realtime::TransportRequest t;
  t.method = std::string(req->header().method().c_str());
  t.query_string = std::string(req->header().query());
  t.body = req->body();
  t.cookie_header = header_or_empty(req, "Cookie");
  t.origin = header_or_empty(req, "Origin");
  t.host = header_or_empty(req, "Host");
  return t;
}

// The socket side of one upgraded connection, shared with the hub.
class Sink final : public realtime::WebSocketSink {
 public:
  void attach(rws::ws_handle_t ws) {
    std::lock_guard lock(mutex_);
    ws_ = std::move(ws);
  }
  void send_text(std::shared_ptr<const std::string> frame, WriteDone done) override {
    std::unique_lock lock(mutex_);
    if (!ws_) {
      lock.unlock();
      done(false);
      return;
    }
    // The write group may report as well as throw: tell the hub once.
    auto reported = std::make_shared<std::atomic<bool>>(false);
    auto report = [reported, done](bool written) {
      if (!reported->exchange(true)) done(written);
    };
    try {
      ws_->send_message(rws::final_frame, rws::opcode_t::text_frame, restinio::writable_item_t{std::move(frame)},
                        [report](const asio::error_code& ec) { report(!ec); });
    } catch (const std::exception&) {
      ws_.reset();
      lock.unlock();
      report(false);
    }
  }
  void close() override {
    rws::ws_handle_t ws;
    {
      std::lock_guard lock(mutex_);
      ws = std::move(ws_);
    }
    if (!ws) return;
    try {
      ws->send_message(rws::final_frame, rws::opcode_t::connection_close_frame, restinio::writable_item_t{std::string()});
    } catch (const std::exception&) {
    }
    ws->shutdown();
  }
  // Keeps the connection alive while the hub holds the sink.
 private:
  std::mutex mutex_;
  rws::ws_handle_t ws_;
};

bool is_websocket_upgrade(const request_handle& req) {
  std::string upgrade = header_or_empty(req, "Upgrade");
  std::transform(upgrade.begin(), upgrade.end(), upgrade.begin(), [](unsigned char c) { return std::tolower(c); });
  return upgrade == "websocket";
}

}  // namespace

struct Server::Impl {
  ServerConfig config;
  Dispatch dispatch;
  ThreadPool& workers;
  realtime::Hub* hub;
  asio::io_context io;
  std::unique_ptr<restinio::http_server_t<traits_t>> server;
  std::atomic<bool> stopped{false};

  Impl(ServerConfig c, Dispatch d, ThreadPool& w, realtime::Hub* h)
      : config(std::move(c)), dispatch(std::move(d)), workers(w), hub(h) {}

  restinio::request_handling_status_t handle(request_handle req) {
    std::string_view path = req->header().path();
    if (hub && (path == "/socket.io" || path.rfind("/socket.io/", 0) == 0)) return handle_realtime(std::move(req));

    Request r;
    r.method = std::string(req->header().method().c_str());
    r.path = url_decode(path, false);
    r.query_string = std::string(req->header().query());
    r.query = parse_urlencoded(r.query_string);
    req->header().for_each_field([&](const restinio::http_header_field_t& f) {
      r.headers.add(std::string(f.name()), std::string(f.value()));
    });
    r.body = req->body();
    workers.post([this, req, r = std::move(r)]() mutable {
      Response out;
      try {
        out = dispatch(r);
      } catch (const std::exception& e) {
        log_line("Error in request dispatch: ", e.what());
        out = Response::text("Internal Server Error", 500);
      }
      try {
        send_response(req, out.status, out.content_type, out.headers.items(), std::move(out.body));
      } catch (const std::exception& e) {
        log_line("Error sending response: ", e.what());
      }
    });
    return restinio::request_accepted();
  }

  restinio::request_handling_status_t handle_realtime(request_handle req) {
    auto treq = transport_request(req);
    if (is_websocket_upgrade(req)) {
      auto sink = std::make_shared<Sink>();
      auto peer = hub->accept_websocket(treq, sink);
      if (!peer) {
        send_response(req, 400, "text/plain; charset=UTF-8", {}, "Bad Request");
        return restinio::request_accepted();
      }
      auto closed = std::make_shared<std::atomic<bool>>(false);
      // Reading starts only once the sink is wired, so no frame reaches the hub before it can answer.
      auto ws = rws::upgrade<traits_t>(
          *req, rws::activation_t::delayed,
          [peer, closed, sink_weak = std::weak_ptr<Sink>(sink)](rws::ws_handle_t wsh, rws::message_handle_t m) {
            switch (m->opcode()) {
              case rws::opcode_t::text_frame:
              case rws::opcode_t::continuation_frame:
                peer->on_text(m->payload());
                break;
              case rws::opcode_t::ping_frame: {
                rws::message_t pong{rws::final_frame, rws::opcode_t::pong_frame, m->payload()};
                try {
                  wsh->send_message(pong);
                } catch (const std::exception&) {
                }
                break;
              }
              case rws::opcode_t::connection_close_frame:
                if (!closed->exchange(true)) {
                  if (auto s = sink_weak.lock()) s->close();
                  peer->on_closed();
                }
                break;
              default:
                break;
            }
          });
      sink->attach(ws);
      activate(*ws);
      peer->on_open();  // the sink can send from here on
      return restinio::request_accepted();
    }
    hub->handle_http(treq, [req](realtime::TransportReply reply) {
      try {
        send_response(req, reply.status, reply.content_type, reply.headers, std::move(reply.body));
      } catch (const std::exception& e) {
        log_line("Error sending realtime response: ", e.what());
      }
    });
    return restinio::request_accepted();
  }
};

Server::Server(ServerConfig config, Dispatch dispatch, ThreadPool& workers, realtime::Hub* hub)
    : impl_(std::make_unique<Impl>(std::move(config), std::move(dispatch), workers, hub)) {}

Server::~Server() { stop(); }

void Server::run() {
  auto* impl = impl_.get();
  restinio::server_settings_t<traits_t> settings;
  settings.address(impl->config.host)
      .port(static_cast<std::uint16_t>(impl->config.port))
      .handle_request_timeout(std::chrono::seconds(impl->config.request_timeout_seconds))
      .incoming_http_msg_limits(restinio::incoming_http_msg_limits_t{}.max_body_size(impl->config.max_body_bytes))
      .request_handler([impl](request_handle req) { return impl->handle(std::move(req)); });
  impl->server = std::make_unique<restinio::http_server_t<traits_t>>(restinio::external_io_context(impl->io),
                                                                       std::move(settings));
  impl->server->open_sync();  // throws when the port is taken
  std::vector<std::thread> threads;
  auto guard = asio::make_work_guard(impl->io);
  for (unsigned i = 1; i < impl->config.io_threads; ++i) threads.emplace_back([impl] { impl->io.run(); });
  impl->io.run();
  for (auto& t : threads) t.join();
}

void Server::stop() {
  if (!impl_ || impl_->stopped.exchange(true)) return;
  if (impl_->server) {
    asio::post(impl_->io, [impl = impl_.get()] {
      try {
        impl->server->close_sync();
      } catch (...) {
      }
      impl->io.stop();
    });
  }
}

}  // namespace pos::http
