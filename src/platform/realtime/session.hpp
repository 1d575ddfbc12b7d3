#pragma once
// Private to the hub: one Engine.IO connection (its transports, output queue and
// pings) and the Socket.IO state that rides on it, plus the shared registry.
#include "platform/realtime/hub.hpp"
#include "platform/realtime/packet.hpp"
#include "platform/realtime/scheduler.hpp"
#include "platform/util/log.hpp"

#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <unordered_map>
#include <vector>

namespace pos::realtime {

// One encoded Engine.IO packet; a broadcast shares one among all its clients.
using Packet = std::shared_ptr<const std::string>;
using Headers = std::vector<std::pair<std::string, std::string>>;

struct Core;

enum class TransportKind { polling, websocket };

// Why a connection is closed when its user opens one more than it may hold.
inline constexpr const char* kTooManyOfItsUser = "too many connections of its user";

class Session : public std::enable_shared_from_this<Session> {
 public:
  // A `quiet` connection's routine lines are only counted (its user opens too many).
  Session(std::weak_ptr<Core> core, std::string sid, TransportKind transport, std::string cookie_header,
          std::string user = {}, bool quiet = false);

  const std::string& sid() const { return sid_; }
  const std::string& cookie_header() const { return cookie_header_; }
  const std::string& user() const { return user_; }
  bool quiet() const { return quiet_; }
  std::string handshake_packet() const;

  // Starts the ping cycle, the connect deadline and, for polling, the watch on polls.
  void start();
  // After the client left the namespace: the connect deadline runs again.
  void await_connect();

  // Polling transport.
  void poll(ReplyFn reply, Headers headers);
  void receive_payload(std::string_view payload);  // body of a POST

  // WebSocket transport: the connection's own socket (websocket-only clients) or a
  // socket probing an upgrade of a polling connection.
  void attach_websocket(std::shared_ptr<WebSocketSink> sink);  // websocket-only, before start()
  void websocket_opened(const WebSocketSink* sink);
  bool begin_probe(std::shared_ptr<WebSocketSink> sink);
  void receive_frame(const WebSocketSink* sink, std::string_view frame);
  void websocket_closed(const WebSocketSink* sink);

  void send(Packet packet);
  // `drop` ends a WebSocket at once instead of after what it still has to write:
  // for clients that stopped reading or flood.
  void close(const std::string& reason, bool drop = false);
  bool closed() const;
  // Counts `bytes` received before the Socket.IO connection is accepted; false,
  // after closing the connection, once they pass the bound.
  bool accept_input(std::size_t bytes);

  // Socket.IO state, guarded by the session's mutex through these calls.
  enum class SioState { idle, authorizing, connected };
  struct SioView {
    SioState state;
    std::string sio_sid;
    std::uint64_t generation;
  };
  SioView sio() const;
  // For a CONNECT: idle/refused → authorizing; returns the new generation, or 0 when
  // the namespace is already connected or being authorised.
  std::uint64_t begin_connect();
  // Authorisation outcome for that generation; false when the session moved on.
  bool finish_connect(std::uint64_t generation, const std::string& sio_sid);
  void refuse_connect(std::uint64_t generation);
  // DISCONNECT from the client: the sio sid that was connected, or empty.
  std::string sio_disconnect();

  // Runs tasks of this connection one after another on the executor, so its
  // connect, events and disconnect are handled in the order they arrived.
  void run_in_order(std::function<void()> task);
  // The same for a received event of `bytes`: false, after closing the
  // connection, when too many events or bytes already wait for a handler.
  bool run_event_in_order(std::function<void()> task, std::size_t bytes);

 private:
  void receive_packet(std::string_view text);
  // A held poll has no output waiting beside it (send() answers it at once), so
  // the only answers left are a lone noop or close.
  void answer_held_poll(const char* packet);
  void write_next();
  void written(bool ok);
  void schedule_ping();
  void send_ping();
  void ping_timed_out();
  void connect_deadline();
  void watch_polls();
  // Calls `fn` on this session after `ms`, unless the session is gone by then.
  Scheduler::TaskId after(Core& core, long long ms, void (Session::*fn)());
  void run_one_task();
  void queue_task(std::function<void()> task, std::size_t bytes, bool event);

  std::weak_ptr<Core> core_;
  const std::string sid_;
  const std::string cookie_header_;
  const std::string user_;
  const bool quiet_;

  mutable std::mutex mutex_;
  bool closed_ = false;
  TransportKind transport_;

  std::deque<Packet> out_;
  std::size_t out_bytes_ = 0;
  std::size_t unconnected_input_ = 0;

  // Polling: at most one GET is held until there is something to send.
  ReplyFn held_poll_;
  Headers held_headers_;

  // WebSocket: one frame in flight at a time.
  std::shared_ptr<WebSocketSink> ws_;
  bool ws_open_ = false;
  bool ws_writing_ = false;

  // Upgrade of a polling connection: the probing socket until "5" arrives.
  std::shared_ptr<WebSocketSink> probe_;
  bool upgrading_ = false;

  // Counted among the hub's connections that wait for their first Socket.IO
  // connection, until it is accepted or the connection closes.
  bool unconnected_ = true;

  Scheduler::TaskId ping_task_ = 0;
  Scheduler::TaskId pong_deadline_ = 0;
  Scheduler::TaskId connect_deadline_ = 0;
  Scheduler::TaskId poll_watch_ = 0;
  // When a poll last arrived or was answered.
  Scheduler::Clock::time_point poll_seen_ = Scheduler::Clock::now();
  bool awaiting_pong_ = false;

  SioState sio_state_ = SioState::idle;
  std::string sio_sid_;
  std::uint64_t sio_generation_ = 0;

  struct Task {
    std::function<void()> run;
    std::size_t bytes = 0;
    bool event = false;  // dropped when the connection closes
  };
  std::deque<Task> tasks_;
  std::size_t pending_events_ = 0;
  std::size_t pending_bytes_ = 0;
  bool task_running_ = false;
};

// State shared by the hub, its sessions and the tasks they leave on the executor;
// those tasks keep it alive, so a hub destroyed meanwhile does not pull it away.
struct Core : std::enable_shared_from_this<Core> {
  Core(HubSettings s, Hub::Executor e) : settings(s), executor(std::move(e)) {}

  const HubSettings settings;
  const Hub::Executor executor;
  Scheduler scheduler;
  std::atomic<bool> stopped{false};

  mutable std::shared_mutex handlers_mutex;
  Hub::Authorizer authorizer;
  Hub::UserOf user_of_cookie;
  Hub::ConnectHandler connect_handler;
  Hub::ConnectHandler disconnect_handler;
  std::map<std::string, Hub::EventHandler, std::less<>> event_handlers;
  Hub::ErrorHandler error_handler;

  mutable std::shared_mutex registry_mutex;
  std::unordered_map<std::string, std::shared_ptr<Session>> sessions;   // by Engine.IO sid
  std::unordered_map<std::string, std::shared_ptr<Session>> connected;  // by Socket.IO sid
  // Each user's sessions, oldest first.
  std::unordered_map<std::string, std::deque<std::shared_ptr<Session>>> by_user;
  // Sessions that have not had their first Socket.IO connection accepted yet.
  std::atomic<std::size_t> unconnected{0};
  // Room for one more of them (counted from here), or false past the bound.
  bool reserve_unconnected();
  bool unconnected_full() const { return unconnected.load() >= settings.max_unconnected_sessions; }

  std::shared_ptr<Session> find(const std::string& sid) const;
  // The user of an allowed handshake's cookie, or empty.
  std::string user_of(const std::string& cookie_header) const;
  // The new connection of an allowed handshake, registered and started; on a
  // WebSocket (`ws`) its handshake packet is queued. Past its user's bound, that
  // user's oldest connection is closed.
  std::shared_ptr<Session> open(TransportKind transport, const std::string& cookie_header,
                                std::shared_ptr<WebSocketSink> ws = nullptr);
  // Registers a new session; past its user's bound, that user's oldest session
  // comes back to be closed (outside the registry's lock).
  std::shared_ptr<Session> add(const std::shared_ptr<Session>& session);
  void forget(const Session& session, const std::string& sio_sid);

  // Socket.IO layer, called by a session for each MESSAGE and when it ends.
  void on_message(const std::shared_ptr<Session>& session, std::string_view text);
  void on_closed(const std::shared_ptr<Session>& session, const std::string& sio_sid,
                 const std::string& reason);
  // Ends one Socket.IO connection: the console line and the disconnect handler.
  void on_closed_socket(const std::shared_ptr<Session>& session, const std::string& sio_sid,
                        const std::string& reason);
  void broadcast(const Packet& packet);

  // The console: routine lines within each user's share are written one by one,
  // the rest only counted (see HubSettings::console_burst).
  LineShare connection_lines{static_cast<double>(settings.console_burst)};
  LineShare event_lines{static_cast<double>(settings.console_burst)};
  CountedLine handshakes{"engineio: handshakes accepted: "};
  CountedLine closed_for_newer{"engineio: connections closed (too many of their user): "};
  CountedLine quiet_connections{"realtime: connections past their user's share of the console, counted only: "};
  CountedLine quiet_events{"realtime: events past their user's share of the console, counted only: "};
  // Whether a line about an event (or another packet) of `session` is written; if
  // not, it is counted.
  bool note_event(const Session& session);
};

std::string random_id();

}  // namespace pos::realtime
