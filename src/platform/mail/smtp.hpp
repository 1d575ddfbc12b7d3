#pragma once
// The SMTP client: STARTTLS is required, the server's certificate is verified
// for the host name, and a login is required. Every call opens its own
// connection and closes it before it returns.
#include <chrono>
#include <stdexcept>
#include <string>
#include <vector>

namespace pos::mail {

// A failed SMTP exchange; what() is the cause, never the password.
class SmtpError : public std::runtime_error {
 public:
  // Which step failed, for a person to be told what to check.
  enum class Step {
    settings,     // no server, or a port out of range
    unreachable,  // name not found, or the connection refused
    timeout,      // the server did not answer in time
    secure,       // no STARTTLS, or the certificate or TLS failed
    login,        // the login was refused
    no_login,     // the server offered no login
    other,
  };
  explicit SmtpError(const std::string& what, Step step = Step::other) : std::runtime_error(what), step_(step) {}
  Step step() const { return step_; }

 private:
  Step step_;
};

struct SmtpServer {
  std::string host;
  long port = 587;
  std::string username;
  std::string password;
  // Extra trusted certificates (PEM), besides the system's; empty for none.
  std::string extra_ca_file;
  std::chrono::seconds connect_timeout{10};
  std::chrono::seconds total_timeout{30};
};

// Connects, switches to TLS, logs in and says goodbye; sends nothing.
void check_login(const SmtpServer& server);

// Sends `message` (the full text with headers) from `from` to `recipients`.
void send(const SmtpServer& server, const std::string& from, const std::vector<std::string>& recipients,
          const std::string& message);

}  // namespace pos::mail
