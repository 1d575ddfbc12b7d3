#pragma once
// The HTTP listener. It refuses requests over its limits with a short answer, hands
// "/socket.io/" to the real-time hub on the socket threads (WebSocket frames
// included), and gives every other request to `Handle`, which answers later from
// any thread.
#include "platform/http/http.hpp"

#include <functional>
#include <memory>
#include <string>

namespace pos::realtime {
class Hub;
}

namespace pos::http {

struct ServerConfig {
  std::string host = "0.0.0.0";
  int port = 8080;
  unsigned io_threads = 2;
  std::size_t max_body_bytes = 16 * 1024 * 1024;        // over it: 413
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
