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
  using std::runtime_error::runtime_error;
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
