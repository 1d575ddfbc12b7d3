#pragma once
// The HTTP listener. It refuses requests over its limits with a short answer, hands
// "/socket.io/" to the real-time hub on the socket threads (WebSocket frames
// included), and gives every other request to `Handle`, which answers later from
// any thread.
#include "platform/http/http.hpp"

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace pos::realtime {
class Hub;
}

namespace pos::http {

struct ServerConfig {
  std::string host = "0.0.0.0";
  int port = 8080;
  unsigned io_threads = 2;
  std::size_t max_body_bytes = 16 * 1024 * 1024;        // over it: 413
  // A body without a signed-in session (`session_of_cookie`): a sign-in form.
  std::size_t anonymous_body_bytes = 8 * 1024;
  // A signed-in session's body: over it, 413 as soon as the headers are read. Larger
  // ones go only to the real-time hub (up to its maxPayload) or to an upload route
  // whose flag the session holds (`upload_flag`, up to `max_body_bytes`; 403 without it).
  std::size_t max_form_bytes = 256 * 1024;
  // The bodies being received on all connections at once, counted as they arrive and
  // wait for the rest (an upload its session may send: as declared, before its body);
  // past it, 503. A quarter is kept for the small bodies of signed-in sessions; of the
  // rest one client address holds a quarter of all, or one whole upload when that is more.
  std::size_t body_memory_bytes = 64 * 1024 * 1024;
  // Open connections (also kept under the open-file limit) and those of one client
  // address. A new one past either closes a connection that does nothing (its own
  // address's, or that of the address or user holding the most: `admission::Seats`);
  // with none to give it is answered 503 and closed at once.
  std::size_t max_connections = 4096;
  std::size_t max_connections_per_address = 512;
  // Signed-in bodies one user and one address receive at once: past it the oldest
  // gives way like a head. A signed-in client within it in connections too is a till,
  // whose idle connections give way to its own address only.
  std::size_t bodies_per_client = 32;
  // A new connection's first byte, and a request head once begun, come within this
  // time, or the connection is closed (a begun request answered 408 first).
  long long head_seconds = 5;
  // A body that brings less than 4 KiB in this time is answered 408 and cut off.
  long long body_stall_seconds = 5;
  // The answer spool (`answer_spool.hpp`): the disk its files may take at once, and
  // their folder.
  std::uint64_t answer_disk_bytes = 4ULL * 1024 * 1024 * 1024;
  std::string answer_dir = "/tmp";
  // Both asked on a socket thread from the head of a request that sends a body: the
  // flag a route that receives files needs (empty for any other route), from the
  // method and the path as received (without the query); the session of a Cookie
  // header whose signature holds.
  std::function<std::string(std::string_view method, std::string_view path)> upload_flag;
  std::function<std::optional<Session>(std::string_view cookie_header)> session_of_cookie;
  // One header, name and value: 431. Cookies of other applications on this host
  // (cookies ignore the port) travel in the same line.
  std::size_t max_header_line_bytes = 16 * 1024;
  std::size_t max_header_fields = 100;                  // 431
  // The request target: 414. Kitchen tickets carry their new lines in the query.
  std::size_t max_target_bytes = 64 * 1024;
  // Held long-polling requests may wait this long before the hub answers them.
  long long request_timeout_seconds = 2700;
};

class Server {
 public:
  using Reply = std::function<void(Response)>;
  // Called on a socket thread; must not block. `reply` may run on any thread, once.
  using Handle = std::function<void(Request&&, Reply)>;

  Server(ServerConfig config, Handle handle, realtime::Hub* hub);
  ~Server();
  // Binds and serves until stop(); throws, naming the address, when the socket
  // cannot be opened.
  void run();
  // Any thread, also before run(): no new connection is taken; open ones carry on.
  void close_listener();
  // Any thread, also before run(): ends serving (run() returns).
  void stop();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace pos::http
