/*
 * Sends mail and checks SMTP logins through libcurl, insisting on STARTTLS, a verified certificate
 * and a login the server accepted. Each call builds its own Exchange, which checks the settings,
 * builds the URL from its parts and sets the options the two calls share. check_login and send
 * then add their own options and call perform. While libcurl talks to the server, on_debug records
 * in a Trace whether AUTH was sent, whether the server answered it with 235, and the last refusal
 * line. perform turns the curl result and that Trace into an SmtpError with a step and a message a
 * user can act on.
 */
#include "platform/mail/smtp.hpp"

#include <curl/curl.h>

#include <cstring>
#include <memory>
#include <mutex>
#include <string_view>

namespace pos::mail {

namespace {

// Runs curl_global_init once per process, on whichever thread builds the first Exchange; later
// callers wait for it to finish or return at once.
void global_init() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// These deleters let the unique_ptrs below free handles and lists with libcurl's own cleanup
// calls, also when a constructor or send throws partway through.
struct EasyDeleter {
  void operator()(CURL* c) const { curl_easy_cleanup(c); }
};
struct SlistDeleter {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};
struct UrlDeleter {
  void operator()(CURLU* u) const { curl_url_cleanup(u); }
};

// What the exchange showed of the login. libcurl skips AUTH without an error
// when the server does not offer it, so success is judged by the server's 235.
struct Trace {
  // Set when a command beginning "AUTH " goes out, so that a 235 only counts as a login if it
  // follows one.
  bool auth_sent = false;
  bool auth_accepted = false;
  std::string refusal;  // the server's last 4xx/5xx reply line
};

// libcurl calls this with every logged line because CURLOPT_VERBOSE is on: HEADER_OUT lines are
// commands, HEADER_IN lines are replies. For example, "AUTH PLAIN ..." sets auth_sent, a later
// "235 ..." sets auth_accepted, and a "535 ..." reply is stored as the refusal without its CRLF.
int on_debug(CURL*, curl_infotype type, char* data, size_t size, void* user) {
  auto* trace = static_cast<Trace*>(user);
  std::string_view line(data, size);
  if (type == CURLINFO_HEADER_OUT && line.substr(0, 5) == "AUTH ") trace->auth_sent = true;
  if (type == CURLINFO_HEADER_IN && trace->auth_sent && line.substr(0, 3) == "235") trace->auth_accepted = true;
  if (type == CURLINFO_HEADER_IN && !line.empty() && (line[0] == '4' || line[0] == '5')) {
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
    trace->refusal.assign(line.substr(0, 200));
  }
  return 0;
}

// State for on_read: rest is the part of the message not yet handed to libcurl, and trace shows
// whether a login has been accepted yet.
struct Upload {
  std::string_view rest;
  const Trace* trace;
};

constexpr const char* kNoLogin = "The SMTP server offered no login after STARTTLS; refusing to continue without one";

size_t on_read(char* buffer, size_t size, size_t count, void* user) {
  auto* up = static_cast<Upload*>(user);
  // Reached only after the server accepted MAIL, RCPT and DATA: without a
  // login so far, stop before the message leaves.
  if (!up->trace->auth_accepted) return CURL_READFUNC_ABORT;
  // Copies at most the buffer's size and returns 0 once rest is empty, which ends the upload. With
  // 100 bytes left and a 64-byte buffer, it returns 64, then 36, then 0.
  size_t n = std::min(size * count, up->rest.size());
  std::memcpy(buffer, up->rest.data(), n);
  up->rest.remove_prefix(n);
  return n;
}

// Maps a curl result to the step a user should check; any code not listed here becomes
// Step::other.
SmtpError::Step step_of(CURLcode rc) {
  using Step = SmtpError::Step;
  switch (rc) {
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_CONNECT:
      return Step::unreachable;
    case CURLE_OPERATION_TIMEDOUT:
      return Step::timeout;
    case CURLE_USE_SSL_FAILED:
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_CACERT_BADFILE:
    case CURLE_SSL_CERTPROBLEM:
    case CURLE_SSL_CIPHER:
      return Step::secure;
    case CURLE_LOGIN_DENIED:
      return Step::login;
    default:
      return Step::other;
  }
}

// What went wrong, in words a user can act on; the server's own refusal is added
// when it gave one.
std::string describe_failure(CURLcode rc, const SmtpServer& server, const Trace& trace, const char* detail) {
  // Host and port as a person would type them, for example "mail:587" for host "mail" and port
  // 587.
  const std::string where = server.host + ":" + std::to_string(server.port);
  std::string cause;
  switch (rc) {
    case CURLE_COULDNT_RESOLVE_HOST:
      cause = "The mail server name " + server.host + " could not be found";
      break;
    case CURLE_COULDNT_CONNECT:
      cause = "Could not connect to the mail server " + where;
      break;
    case CURLE_OPERATION_TIMEDOUT:
      cause = "The mail server " + where + " did not answer in time (timeout)";
      break;
    case CURLE_LOGIN_DENIED:
      cause = "The mail server refused the login: check the email address and its password";
      break;
    case CURLE_USE_SSL_FAILED:
      cause = "The mail server " + where + " offers no encrypted connection (STARTTLS)";
      break;
    case CURLE_PEER_FAILED_VERIFICATION:
      cause = "The certificate of the mail server " + where + " could not be verified";
      break;
    case CURLE_SSL_CONNECT_ERROR:
      cause = "The encrypted connection to the mail server " + where + " failed";
      break;
    case CURLE_SEND_ERROR:
    case CURLE_RECV_ERROR:
    case CURLE_GOT_NOTHING:
    case CURLE_WEIRD_SERVER_REPLY:
      // A refusal seen earlier means the server dropped the exchange after rejecting something, so
      // that is reported rather than a lost connection.
      if (!trace.refusal.empty())
        cause = "The mail server " + where + " refused the message";
      else if (rc == CURLE_WEIRD_SERVER_REPLY)
        cause = "The mail server " + where + " gave an answer that could not be understood";
      else
        cause = "The connection to the mail server " + where + " was lost";
      break;
    default:
      // For other codes the text is libcurl's generic message, with the error buffer's detail
      // added only when it says something more.
      cause = curl_easy_strerror(rc);
      if (detail[0] && cause != detail) cause += ": " + std::string(detail);
  }
  if (!trace.refusal.empty()) cause += " (the server said: " + trace.refusal + ")";
  return cause;
}

class Exchange {
 public:
  // The settings are checked before any libcurl handle is made, so a settings error leaves nothing
  // to free.
  explicit Exchange(const SmtpServer& server) : server_(server) {
    global_init();
    if (server.host.empty()) throw SmtpError("No SMTP server is set", SmtpError::Step::settings);
    if (server.port <= 0 || server.port > 65535) throw SmtpError("Invalid SMTP port " + std::to_string(server.port), SmtpError::Step::settings);
    easy_.reset(curl_easy_init());
    url_.reset(curl_url());
    if (!easy_ || !url_) throw SmtpError("Out of memory");
    // The URL is assembled part by part, so a server name cannot add a path or credentials.
    std::string port = std::to_string(server.port);
    if (curl_url_set(url_.get(), CURLUPART_SCHEME, "smtp", 0) != CURLUE_OK ||
        curl_url_set(url_.get(), CURLUPART_HOST, server.host.c_str(), 0) != CURLUE_OK ||
        curl_url_set(url_.get(), CURLUPART_PORT, port.c_str(), 0) != CURLUE_OK)
      throw SmtpError("Invalid SMTP server name", SmtpError::Step::settings);
    // Empties the error buffer, so the detail[0] test in describe_failure is false when libcurl
    // wrote nothing.
    error_[0] = '\0';
    CURL* c = easy_.get();
    curl_easy_setopt(c, CURLOPT_CURLU, url_.get());
    // CURLUSESSL_ALL makes STARTTLS mandatory; a server without it ends the exchange with
    // CURLE_USE_SSL_FAILED.
    curl_easy_setopt(c, CURLOPT_USE_SSL, static_cast<long>(CURLUSESSL_ALL));
    curl_easy_setopt(c, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(c, CURLOPT_SSL_VERIFYHOST, 2L);
    if (!server.extra_ca_file.empty()) curl_easy_setopt(c, CURLOPT_CAINFO, server.extra_ca_file.c_str());
    curl_easy_setopt(c, CURLOPT_USERNAME, server.username.c_str());
    curl_easy_setopt(c, CURLOPT_PASSWORD, server.password.c_str());
    curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT, static_cast<long>(server.connect_timeout.count()));
    // A server that accepts the connection and never answers is bounded as well.
    curl_easy_setopt(c, CURLOPT_SERVER_RESPONSE_TIMEOUT, static_cast<long>(server.connect_timeout.count()));
    curl_easy_setopt(c, CURLOPT_TIMEOUT, static_cast<long>(server.total_timeout.count()));
    curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(c, CURLOPT_ERRORBUFFER, error_);
    // Verbose mode is what makes libcurl call on_debug, and the login check depends on that
    // callback.
    curl_easy_setopt(c, CURLOPT_VERBOSE, 1L);
    curl_easy_setopt(c, CURLOPT_DEBUGFUNCTION, on_debug);
    curl_easy_setopt(c, CURLOPT_DEBUGDATA, &trace_);
  }

  CURL* handle() { return easy_.get(); }
  const Trace& trace() const { return trace_; }

  void perform() {
    CURLcode rc = curl_easy_perform(easy_.get());
    // An aborted transfer without a login means on_read stopped the message, so this is reported
    // as no_login rather than as a generic abort.
    if (rc == CURLE_ABORTED_BY_CALLBACK && !trace_.auth_accepted) throw SmtpError(kNoLogin, SmtpError::Step::no_login);
    if (rc != CURLE_OK) throw SmtpError(describe_failure(rc, server_, trace_, error_), step_of(rc));
    // Success without a 235 reply means libcurl skipped AUTH because the server did not offer it;
    // that is refused too.
    if (!trace_.auth_accepted) throw SmtpError(kNoLogin, SmtpError::Step::no_login);
  }

 private:
  // A copy kept for the life of the exchange, so describe_failure can still name the host and
  // port.
  SmtpServer server_;
  std::unique_ptr<CURL, EasyDeleter> easy_;
  std::unique_ptr<CURLU, UrlDeleter> url_;
  Trace trace_;
  char error_[CURL_ERROR_SIZE];
};

}  // namespace

// With connect-only, perform returns once the connection is logged in, and the handle's cleanup
// ends the session.
void check_login(const SmtpServer& server) {
  Exchange ex(server);
  // Connect-only stops after greeting, STARTTLS and AUTH; the cleanup says QUIT.
  curl_easy_setopt(ex.handle(), CURLOPT_CONNECT_ONLY, 1L);
  ex.perform();
}

void send(const SmtpServer& server, const std::string& from, const std::vector<std::string>& recipients,
          const std::string& message) {
  Exchange ex(server);
  // The recipient list, each address wrapped in angle brackets; an empty recipients vector leaves
  // it null.
  std::unique_ptr<curl_slist, SlistDeleter> rcpt;
  for (const auto& r : recipients) {
    curl_slist* next = curl_slist_append(rcpt.get(), ("<" + r + ">").c_str());
    if (!next) throw SmtpError("Out of memory");
    // curl_slist_append returns the head of the same list, so the old pointer is released rather
    // than freed before the unique_ptr owns the new head.
    rcpt.release();
    rcpt.reset(next);
  }
  // Kept in a local so its text stays valid until perform returns.
  std::string mail_from = "<" + from + ">";
  Upload up{message, &ex.trace()};
  CURL* c = ex.handle();
  curl_easy_setopt(c, CURLOPT_MAIL_FROM, mail_from.c_str());
  curl_easy_setopt(c, CURLOPT_MAIL_RCPT, rcpt.get());
  curl_easy_setopt(c, CURLOPT_UPLOAD, 1L);
  curl_easy_setopt(c, CURLOPT_READFUNCTION, on_read);
  curl_easy_setopt(c, CURLOPT_READDATA, &up);
  // Tells libcurl the size of the whole message, which on_read hands over in pieces.
  curl_easy_setopt(c, CURLOPT_INFILESIZE_LARGE, static_cast<curl_off_t>(message.size()));
  ex.perform();
}

}  // namespace pos::mail
