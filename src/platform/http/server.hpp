#pragma once
// The HTTP listener. It parses requests, hands "/socket.io/" to the real-time hub on
// the socket threads, and runs every other request through `Dispatch` on the
// worker pool.
#include "platform/http/http.hpp"
#include "platform/util/thread_pool.hpp"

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
  std::size_t max_body_bytes = 16 * 1024 * 1024;
  // Held long-polling requests may wait this long before the hub answers them.
  long long request_timeout_seconds = 2700;
};

using Dispatch = std::function<Response(Request&)>;

class Server {
 public:
  Server(ServerConfig config, Dispatch dispatch, ThreadPool& workers, realtime::Hub* hub);
  ~Server();
  // Binds and serves until stop(); throws when the socket cannot be opened.
  void run();
  void stop();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace pos::http
