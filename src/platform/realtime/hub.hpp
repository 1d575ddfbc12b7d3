#pragma once
// Engine.IO 4 / Socket.IO 5 server, independent of the HTTP library. The HTTP server
// hands it polling requests and upgraded WebSocket connections through the small
// transport types below; everything else (handshake, packets, pings, events,
// acknowledgements, broadcasts) lives behind this interface.
#include "platform/util/json.hpp"

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace pos::realtime {

// What the hub needs of one HTTP request to "/socket.io/".
struct TransportRequest {
  std::string method;        // "GET", "POST", "OPTIONS"
  std::string query_string;  // raw, e.g. "EIO=4&transport=polling&sid=..."
  std::string body;
  std::string cookie_header;
  std::string origin;  // Origin header, empty when absent
  std::string host;    // Host header
};

struct TransportReply {
  int status = 200;
  std::string content_type = "text/plain; charset=UTF-8";
  std::string body;
  std::vector<std::pair<std::string, std::string>> headers;
};

// Called exactly once, possibly later and from any thread.
using ReplyFn = std::function<void(TransportReply)>;

// The socket side of an upgraded WebSocket, provided by the HTTP server.
class WebSocketSink {
 public:
  // Reports the fate of one frame: true once written, false when it never will be
  // (connection gone). Called exactly once per send_text, from any thread.
  using WriteDone = std::function<void(bool written)>;

  virtual ~WebSocketSink() = default;
  // Any thread. The frame is shared with other clients: send it as is, without
  // copying (RESTinio takes a shared_ptr as a writable item). The hub sends one
  // frame at a time per connection and waits for `done`, which is where its bound
  // on waiting output applies.
  virtual void send_text(std::shared_ptr<const std::string> frame, WriteDone done) = 0;
  // Any thread; may be called more than once, also after the socket has ended.
  virtual void close() = 0;
  // Any thread: drops the socket at once, with whatever it still had to write (a
  // client that does not read would hold a graceful close open for ever).
  virtual void abort() { close(); }
};

// The hub side of an upgraded WebSocket: the HTTP server feeds it.
class WebSocketPeer {
 public:
  virtual ~WebSocketPeer() = default;
  // Once, after the upgrade and after the sink can send: a WebSocket-only client's
  // handshake packet is written then.
  virtual void on_open() = 0;
  virtual void on_text(std::string frame) = 0;
  virtual void on_closed() = 0;
};

struct HubSettings {
  // Announced in the handshake; also the longest WebSocket message and polling body.
  long long ping_interval_ms = 2500LL * 1000;
  long long ping_timeout_ms = 5000LL * 1000;
  std::size_t max_payload = 1000000;
  // Waiting output per client before it is dropped (a client that does not read).
  std::size_t max_queued_packets = 1000;
  std::size_t max_queued_bytes = 4 * 1024 * 1024;
  // Received events waiting for their handler before the client is dropped (a flood).
  std::size_t max_pending_events = 100;
  std::size_t max_pending_bytes = 2 * 1024 * 1024;
  // Until its Socket.IO connection is accepted a connection may send this much in
  // all and have this many packets waiting, so a handshake that never connects
  // stays cheap.
  std::size_t max_unconnected_input = 16 * 1024;
  std::size_t max_unconnected_packets = 16;
  // At most this many connections wait for their first Socket.IO connection at
  // once; handshakes beyond them are refused (503).
  std::size_t max_unconnected_sessions = 256;
  // An Engine.IO connection that has no Socket.IO connection this long after its
  // handshake, or after its client left the namespace, is closed, so refused, idle
  // or left connections do not pile up.
  long long connect_timeout_ms = 45000;
  // Connections of one user (see Hub::set_user_of), connected or waiting; a new one
  // past it closes that user's oldest. A page needs one or two.
  std::size_t max_sessions_per_user = 32;
  // Console lines of the routine kind (a connection's opening, greeting and end, an
  // event's name and size) are written one by one for this many connections of one
  // user at once, and this many of its events, and then one of each a second; past
  // that they are only counted, so one account cannot flood the console. Handshakes
  // and connections closed for their user's newer ones are always only counted.
  std::size_t console_burst = 32;
  // A poll is held this long at most (then answered with a noop); a polling client
  // that sends no new poll this long after its last one was answered is gone, and
  // its connection is closed.
  long long poll_timeout_ms = 25000;
};

class Hub;

// The client whose event is being handled.
class Client {
 public:
  virtual ~Client() = default;
  virtual const std::string& sid() const = 0;  // the Socket.IO session id
  virtual void emit(const std::string& event, const Json& data) = 0;
  // The Cookie header of the connection's handshake.
  virtual const std::string& cookie_header() const = 0;
  // Ends this connection from the server: the client is told so (Socket.IO
  // DISCONNECT), the transport closes and the disconnect handler runs after the
  // current one.
  virtual void disconnect() = 0;
  // A routine console line about this client: written, unless its user has used up
  // its share of the console, where the hub has already counted what it is about.
  virtual void note(std::string_view line) = 0;
};

class Hub {
 public:
  // Runs blocking work (handlers) somewhere other than the socket threads.
  using Executor = std::function<void(std::function<void()>)>;
  // Decides from the handshake's Cookie header whether a connection is allowed.
  using Authorizer = std::function<bool(const std::string& cookie_header)>;
  // Names the user of an allowed handshake's Cookie header, cheaply (no database):
  // connections are bounded per user. Empty: nobody in particular, no bound.
  using UserOf = std::function<std::string(const std::string& cookie_header)>;
  using ConnectHandler = std::function<void(Client&)>;
  // Returns the acknowledgement payload; a client that asked for an
  // acknowledgement of a handler that returns nothing gets an empty one.
  using EventHandler = std::function<std::optional<Json>(Client&, const Json& data)>;
  using ErrorHandler = std::function<Json(const std::exception&)>;

  Hub(HubSettings settings, Executor executor);
  ~Hub();
  Hub(const Hub&) = delete;
  Hub& operator=(const Hub&) = delete;

  // Handlers run on the executor, one at a time per connection in the order its
  // packets arrived (connect, events, disconnect). The authorizer is asked on the
  // executor at every handshake (polling or WebSocket) and again at the Socket.IO
  // connect; without one every connection is refused.
  void set_authorizer(Authorizer a);
  void set_user_of(UserOf u);
  void on_connect(ConnectHandler h);
  void on_disconnect(ConnectHandler h);
  void on(const std::string& event, EventHandler h);
  void on_error(ErrorHandler h);

  // Sends to every connected client, from any thread.
  void emit(const std::string& event, const Json& data);
  std::size_t client_count() const;
  std::size_t max_payload() const;

  // Transport entry points used by the HTTP server. None blocks. A request whose
  // Origin names another scheme, host or port than this server is refused (403) on
  // every transport; requests without Origin (no browser) pass. A handshake whose
  // cookie the authorizer refuses gets 403 and no session; one beyond the waiting
  // bound, 503. Refusals and accepted handshakes are counted in one console line a
  // second at most.
  // `reply` may come later, from the executor.
  void handle_http(const TransportRequest& req, ReplyFn reply);
  // Before a WebSocket upgrade is answered: the origin and query are checked here,
  // the session cookie on the executor (it reads the database); `done` runs once,
  // on the executor or at once, with the status to refuse with (0 to go ahead).
  void authorize_websocket(const TransportRequest& req, std::function<void(int status)> done);
  // For an authorised WebSocket upgrade request: nullptr refuses it (the server
  // answers 400; also past the waiting bound), otherwise the server performs the upgrade,
  // lets the sink send, feeds the peer and then calls peer->on_open().
  std::shared_ptr<WebSocketPeer> accept_websocket(const TransportRequest& req,
                                                  std::shared_ptr<WebSocketSink> sink);
  // Closes every connection (held polls are answered, sockets closed, disconnect
  // handlers queued on the executor) and stops the timer thread. Call it before the
  // HTTP server and the executor stop; idempotent, also run by the destructor.
  void shutdown();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace pos::realtime
