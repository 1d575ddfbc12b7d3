#pragma once
// Request, Response and the signed cookie session: the only HTTP types business code sees.
#include "platform/db/db.hpp"
#include "platform/util/json.hpp"

#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace pos::http {

class SpooledBody;
namespace admission {
class Turn;
}

// Ordered name/value pairs; a name may repeat (form fields such as "ingredients[]").
class MultiMap {
 public:
  void add(std::string name, std::string value) { items_.emplace_back(std::move(name), std::move(value)); }
  bool has(std::string_view name) const;
  // First value, or nullopt.
  std::optional<std::string> get(std::string_view name) const;
  std::string get_or(std::string_view name, std::string fallback = "") const;
  std::vector<std::string> all(std::string_view name) const;
  const std::vector<std::pair<std::string, std::string>>& items() const { return items_; }
  bool empty() const { return items_.empty(); }

 private:
  std::vector<std::pair<std::string, std::string>> items_;
};

// Header names compare without regard to case.
class Headers {
 public:
  void add(std::string name, std::string value) { items_.emplace_back(std::move(name), std::move(value)); }
  void set(std::string name, std::string value);
  std::optional<std::string> get(std::string_view name) const;
  const std::vector<std::pair<std::string, std::string>>& items() const { return items_; }

 private:
  std::vector<std::pair<std::string, std::string>> items_;
};

struct UploadedFile {
  std::string filename;
  std::string content_type;
  std::string data;
};

// The session held in the signed cookie: a JSON object with `username`,
// `user_id`, `permissions` and the pending flashed messages.
class Session {
 public:
  Session() : data_(Json::object()) {}
  explicit Session(Json data) : data_(std::move(data)) {}

  bool has(std::string_view key) const;
  const Json* get(std::string_view key) const;
  void set(const std::string& key, Json value);
  void erase(const std::string& key);
  void clear();

  std::optional<std::string> username() const;
  // The id of the user row the session was issued for (cookies from before it was kept have none).
  std::optional<long long> user_id() const;
  // A missing mapping or flag counts as false; only JSON true grants.
  bool permission(std::string_view flag) const;
  Json permissions() const;  // the mapping as stored, or an empty object

  // At most kMaxPendingFlashes wait for a page; older ones give way to newer.
  static constexpr std::size_t kMaxPendingFlashes = 5;
  void flash(std::string message, std::string category = "message");
  // Takes the pending messages out of the session: [{category, message}, ...].
  Json take_flashes();

  bool modified() const { return modified_; }
  const Json& data() const { return data_; }

 private:
  Json data_;
  bool modified_ = false;
};

class Request {
 public:
  std::string method;  // upper case
  std::string path;      // percent-decoded, for files and logs
  std::string raw_path;  // as received: routing splits it before decoding
  std::string query_string;
  Headers headers;
  std::string body;
  // The address the connection comes from ("192.168.1.20"), as the socket tells.
  std::string client_address;
  // When the listener had the whole request, before it waited for a thread: a
  // write bounded in time counts from here.
  std::chrono::steady_clock::time_point received_at = std::chrono::steady_clock::now();
  // Raised by the listener when the request's connection closes before its answer
  // (the client has left); none when nothing watches it.
  std::shared_ptr<const std::atomic<bool>> client_left;
  bool client_gone() const { return client_left && client_left->load(std::memory_order_relaxed); }
  // Set by the listener while the request waits for a thread: when every connection
  // is taken, its connection may give way to a new one (answered 503), and the
  // request is then never run.
  std::shared_ptr<admission::Turn> turn;
  // The thread that runs (or answers) the request takes it: false when its client
  // left or it gave way, and then nothing may answer it.
  bool begin();
  // Its client left, or it gave way: nothing runs it.
  bool dropped() const;
  MultiMap query;
  std::map<std::string, std::string> path_text;  // every path variable as text
  std::map<std::string, long long> path_int;     // the <int:...> ones as numbers

  Session session;
  db::Session* db = nullptr;
  // The signed-in user's id once this request has checked that the user exists.
  std::optional<long long> verified_user_id;

  // Work of this request that its answer does not wait for (broadcasts, the end of
  // a lock): run after the answer has been handed to the connection, in order, on
  // the same thread and database session.
  void after_answer(std::function<void()> work) { after_answer_.push_back(std::move(work)); }
  std::vector<std::function<void()>> take_after_answer() { return std::move(after_answer_); }

  // Parsed lazily from the body according to its content type.
  const MultiMap& form();
  const std::map<std::string, UploadedFile>& files();
  // The body parsed as JSON when it is sent as application/json; null otherwise, and
  // when it is no JSON or nests deeper than kMaxJsonDepth (read_json).
  const Json& json();
  // The body was sent as application/json, is not blank, and does not read as JSON
  // (json() gives null); or, more narrowly, it nests deeper than kMaxJsonDepth,
  // which is invalid input on every route.
  bool json_unreadable();
  bool json_too_deep();

  std::optional<std::string> cookie(std::string_view name) const;
  std::string param(const std::string& name) const { return path_text.at(name); }
  long long param_int(const std::string& name) const { return path_int.at(name); }

 private:
  void parse_body();
  bool body_parsed_ = false;
  MultiMap form_;
  std::map<std::string, UploadedFile> files_;
  std::optional<Json> json_;
  bool json_unreadable_ = false;
  bool json_too_deep_ = false;
  std::vector<std::function<void()>> after_answer_;
};

struct Response {
  int status = 200;
  std::string content_type = "text/html; charset=utf-8";
  std::string body;
  Headers headers;
  // A 304 names the length of the 200 it stands for (RFC 9110), and sends no body.
  std::optional<std::size_t> bodyless_length;
  // When set, called once the answer has left for its client, or never will (the
  // connection closed, the write failed, or its reader stopped taking it), on whichever thread
  // learns it: so a thread that made a large answer can wait until it is let go.
  std::function<void()> on_written;
  // Set only by the platform: the body waits in the answer spool instead of `body`.
  std::shared_ptr<const SpooledBody> spooled;
  // A body held once for every answer that sends it (a static file's bytes), sent
  // instead of `body` from that one string, never copied.
  std::shared_ptr<const std::string> shared_body;

  static Response html(std::string body, int status = 200);
  static Response text(std::string body, int status = 200);
  static Response json(const Json& value, int status = 200);
  // A JSON array of `count` items written one at a time, `item_at(i)` made as its
  // turn comes: the text `json` gives for the whole array, without holding it.
  static Response json_list(std::size_t count, const std::function<Json(std::size_t)>& item_at, int status = 200);
  static Response redirect(std::string location, int status = 302);
  static Response empty(int status = 204);
  static Response download(std::string bytes, std::string content_type, const std::string& filename);
};

// The `Retry-After` of a request told to come back (it gave way to a new connection,
// or its client's queue was full), in seconds.
inline constexpr const char* kRetryAfterSeconds = "5";

// The standard reason phrase of a status line; for a status without one, its class's.
const char* reason_phrase(int status);

inline constexpr const char* kXlsxType = "application/vnd.openxmlformats-officedocument.spreadsheetml.sheet";
// A finished XLSX workbook, sent from memory as an attachment named `filename`.
Response send_workbook(std::string bytes, const std::string& filename);

// An Origin header is present and names another origin than the Host header's.
bool foreign_origin(const Request& req);

// Query-string and form encoding.
std::string url_encode(std::string_view text);
std::string url_decode(std::string_view text, bool plus_is_space);
// No form of ours comes near this many fields or parts; a text or body with more
// reads as holding none (parse_multipart then answers false).
inline constexpr std::size_t kMaxFormFields = 1000;
MultiMap parse_urlencoded(std::string_view text);
bool parse_multipart(std::string_view body, std::string_view content_type, MultiMap& fields,
                     std::map<std::string, UploadedFile>& files);

}  // namespace pos::http
