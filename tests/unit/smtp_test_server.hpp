#pragma once
// The loopback SMTP server of the tests (tests/lib/smtp_server.py on
// /usr/bin/python3 with aiosmtpd) driven from C++: STARTTLS with a certificate
// for "localhost" made here with openssl, login required. Each line it prints
// is one JSON event (ready, login, message).
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "platform/util/json.hpp"

extern char** environ;

namespace pos::testing {

class SmtpTestServer {
 public:
  static constexpr const char* kUser = "sender@example.test";
  static constexpr const char* kPassword = "smtp-secret";

  // mode: "normal", "no-auth", "no-starttls" or "silent".
  explicit SmtpTestServer(const std::string& mode = "normal") {
    char tmpl[] = "/tmp/pos-smtp-XXXXXX";
    if (!mkdtemp(tmpl)) throw std::runtime_error("mkdtemp failed");
    dir_ = tmpl;
    ca_file_ = dir_ + "/localhost.pem";
    std::string key = dir_ + "/localhost.key";
    std::string cmd = "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -keyout " + key +
                      " -out " + ca_file_ +
                      " -days 2 -subj /CN=localhost -addext subjectAltName=DNS:localhost"
                      " -addext basicConstraints=critical,CA:TRUE >/dev/null 2>&1";
    if (std::system(cmd.c_str()) != 0) throw std::runtime_error("openssl could not make a certificate");

    int fds[2];
    if (pipe(fds) != 0) throw std::runtime_error("pipe failed");
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, fds[1], 1);
    posix_spawn_file_actions_addclose(&actions, fds[0]);
    // Its tracebacks of refused handshakes are expected noise.
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    std::string script = std::string(POS_SOURCE_DIR) + "/tests/lib/smtp_server.py";
    std::vector<std::string> args{"/usr/bin/python3", script, "--mode", mode, "--cert", ca_file_, "--key", key,
                                  "--user", kUser, "--password", kPassword};
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    int rc = posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    close(fds[1]);
    if (rc != 0) throw std::runtime_error("could not start smtp_server.py");
    out_ = fds[0];
    auto ready = next_event("ready", std::chrono::seconds(20));
    if (!ready) throw std::runtime_error("smtp_server.py did not get ready");
    port_ = (*ready)["port"].get<long>();
  }

  ~SmtpTestServer() {
    if (pid_ > 0) {
      kill(pid_, SIGTERM);
      waitpid(pid_, nullptr, 0);
    }
    if (out_ >= 0) close(out_);
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }

  long port() const { return port_; }
  const std::string& ca_file() const { return ca_file_; }

  // The next event of that kind (others are kept), or none after `wait`.
  std::optional<Json> next_event(const std::string& kind, std::chrono::milliseconds wait) {
    auto deadline = std::chrono::steady_clock::now() + wait;
    for (;;) {
      for (auto it = events_.begin(); it != events_.end(); ++it) {
        if ((*it)["event"] == kind) {
          Json e = *it;
          events_.erase(it);
          return e;
        }
      }
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return std::nullopt;
      pollfd p{out_, POLLIN, 0};
      if (poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
      char buf[65536];
      ssize_t n = read(out_, buf, sizeof buf);
      if (n <= 0) return std::nullopt;
      pending_.append(buf, static_cast<std::size_t>(n));
      for (auto nl = pending_.find('\n'); nl != std::string::npos; nl = pending_.find('\n')) {
        events_.push_back(Json::parse(pending_.substr(0, nl)));
        pending_.erase(0, nl + 1);
      }
    }
  }

 private:
  std::string dir_;
  std::string ca_file_;
  pid_t pid_ = -1;
  int out_ = -1;
  long port_ = 0;
  std::string pending_;
  std::vector<Json> events_;
};

}  // namespace pos::testing
