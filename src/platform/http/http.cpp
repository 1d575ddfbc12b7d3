/*
 * Implements the HTTP request, response and session types declared in the header, plus the text
 * codecs they share. A Request's body is parsed at most once, on the first call to form(), files()
 * or json(), and the results are cached in its private fields. parse_body chooses the urlencoded
 * or multipart parser by the Content-Type prefix. Session methods edit a JSON object and raise
 * modified_ whenever its stored content changes. Response factories fill in status, content type
 * and body, while header_param, url_decode and trim are the low-level helpers the parsers and the
 * cookie reader build on.
 */
#include "platform/http/http.hpp"

#include "platform/http/admission.hpp"
#include "platform/http/answer_spool.hpp"
#include "platform/realtime/packet.hpp"

#include <algorithm>
#include <cctype>
#include <cstring>

namespace pos::http {

namespace {
// Compares ASCII letters without regard to case, and strings of different length never match:
// "Host" equals "host" but not "Hosts".
bool iequals(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

// Strips only spaces and tabs from both ends and keeps CR and LF, so callers split on CRLF first.
std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// Gives -1 for any non-hex character, and url_decode then keeps the '%' as literal text.
int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Value of a header parameter such as boundary=... or name="...".
std::optional<std::string> header_param(std::string_view header, std::string_view name) {
  // Walks the ';'-separated parameters. The trimmed text left of '=' must equal `name` as a whole,
  // ignoring case, so looking up "name" in `form-data; filename="a"; name="b"` skips filename and
  // returns b.
  std::size_t pos = 0;
  while (pos < header.size()) {
    std::size_t semi = header.find(';', pos);
    if (semi == std::string_view::npos) semi = header.size();
    std::string_view part = trim(header.substr(pos, semi - pos));
    std::size_t eq = part.find('=');
    if (eq != std::string_view::npos && iequals(trim(part.substr(0, eq)), name)) {
      std::string_view v = trim(part.substr(eq + 1));
      // A quoted value is read from the full header rather than from `part`, because `part` was
      // cut at the first ';' and a quoted value may contain one.
      if (v.size() >= 2 && v.front() == '"') {
        // Quoted value: may hold ';', so read to the closing quote.
        std::size_t start = pos + (part.data() - header.substr(pos).data()) + eq + 1;
        start = header.find('"', start);
        std::string out;
        for (std::size_t i = start + 1; i < header.size(); ++i) {
          // A backslash copies the next character as it is, so \" puts a quote inside the value.
          // Reaching the end without a closing quote returns what was read so far.
          if (header[i] == '\\' && i + 1 < header.size()) {
            out.push_back(header[++i]);
          } else if (header[i] == '"') {
            return out;
          } else {
            out.push_back(header[i]);
          }
        }
        return out;
      }
      // An unquoted value is the trimmed text up to the next ';'.
      return std::string(v);
    }
    pos = semi + 1;
  }
  // No part carried '=' with this name.
  return std::nullopt;
}
}  // namespace

// A departed client fails at once. With no admission turn attached the request proceeds; otherwise
// the turn's own begin() decides.
bool Request::begin() {
  if (client_gone()) return false;
  return !turn || turn->begin();
}

// Without a turn the request cannot have given way, so only the client leaving drops it.
bool Request::dropped() const { return client_gone() || (turn && turn->gave_way()); }

// Names compare exactly, case included, unlike Headers.
bool MultiMap::has(std::string_view name) const {
  return std::any_of(items_.begin(), items_.end(), [&](const auto& kv) { return kv.first == name; });
}

// When the name repeats, gives the value of the earliest pair added.
std::optional<std::string> MultiMap::get(std::string_view name) const {
  for (const auto& [k, v] : items_)
    if (k == name) return v;
  return std::nullopt;
}

std::string MultiMap::get_or(std::string_view name, std::string fallback) const {
  auto v = get(name);
  return v ? *v : std::move(fallback);
}

// Every value for the name in the order added, or an empty vector when the name is absent.
std::vector<std::string> MultiMap::all(std::string_view name) const {
  std::vector<std::string> out;
  for (const auto& [k, v] : items_)
    if (k == name) out.push_back(v);
  return out;
}

// Removes every entry whose name matches ignoring case and then appends, so one value remains and
// it moves to the end of items().
void Headers::set(std::string name, std::string value) {
  items_.erase(std::remove_if(items_.begin(), items_.end(), [&](const auto& kv) { return iequals(kv.first, name); }),
               items_.end());
  items_.emplace_back(std::move(name), std::move(value));
}

// Gives the first match ignoring case, so a header added twice with add() gives its earlier value.
std::optional<std::string> Headers::get(std::string_view name) const {
  for (const auto& [k, v] : items_)
    if (iequals(k, name)) return v;
  return std::nullopt;
}

// ---- session ----

bool Session::has(std::string_view key) const { return data_.contains(key); }

// Points into the session's object, or is nullptr when the key is absent.
const Json* Session::get(std::string_view key) const {
  auto it = data_.find(key);
  return it == data_.end() ? nullptr : &*it;
}

// Marks the session modified even when the new value equals the old one.
void Session::set(const std::string& key, Json value) {
  data_[key] = std::move(value);
  modified_ = true;
}

// Only an erase that actually removed a key marks the session modified.
void Session::erase(const std::string& key) {
  if (data_.erase(key)) modified_ = true;
}

// Clearing an already empty session leaves modified_ as it was.
void Session::clear() {
  if (!data_.empty()) modified_ = true;
  data_ = Json::object();
}

// A username stored as anything but a string, such as a number, reads as absent.
std::optional<std::string> Session::username() const {
  auto it = data_.find("username");
  if (it == data_.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

std::optional<long long> Session::user_id() const {
  auto it = data_.find("user_id");
  // Only an integer JSON number counts, so 42.0 or "42" give nullopt.
  if (it == data_.end() || !it->is_number_integer()) return std::nullopt;
  return it->get<long long>();
}

bool Session::permission(std::string_view flag) const {
  auto it = data_.find("permissions");
  if (it == data_.end() || !it->is_object()) return false;
  auto f = it->find(flag);
  // The flag must be JSON true: "true", 1, a missing flag or a non-object permissions value all
  // deny.
  return f != it->end() && f->is_boolean() && f->get<bool>();
}

Json Session::permissions() const {
  auto it = data_.find("permissions");
  if (it == data_.end() || !it->is_object()) return Json::object();
  // Returns a copy, so changes made by the caller do not reach the session.
  return *it;
}

void Session::flash(std::string message, std::string category) {
  // operator[] creates the key as null when it is missing. Null or any other non-array value is
  // replaced by an empty array before appending.
  Json& list = data_["_flashes"];
  if (!list.is_array()) list = Json::array();
  // Each message is stored as {category, message}. Once the list passes kMaxPendingFlashes (six
  // entries after this push when five were pending), the oldest are erased so the newest five
  // remain.
  list.push_back(Json{{"category", std::move(category)}, {"message", std::move(message)}});
  // Scripted failures must not grow the cookie until the browser drops it: the newest few are kept.
  if (list.size() > kMaxPendingFlashes) list.erase(list.begin(), list.end() - kMaxPendingFlashes);
  modified_ = true;
}

// Moves the list out and deletes the key, so a second call gives an empty array and leaves
// modified_ untouched. A non-array value under the key is discarded and reads as empty.
Json Session::take_flashes() {
  auto it = data_.find("_flashes");
  if (it == data_.end()) return Json::array();
  Json out = std::move(*it);
  data_.erase("_flashes");
  modified_ = true;
  return out.is_array() ? out : Json::array();
}

// ---- request ----

void Request::parse_body() {
  // Runs once per request; later calls reuse form_ and files_.
  if (body_parsed_) return;
  body_parsed_ = true;
  // The media type is matched by prefix on a lowercased copy, so case and trailing parameters such
  // as charset do not matter.
  std::string type = headers.get("Content-Type").value_or("");
  std::string lower = type;
  std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return std::tolower(c); });
  if (lower.rfind("application/x-www-form-urlencoded", 0) == 0) {
    form_ = parse_urlencoded(body);
  } else if (lower.rfind("multipart/form-data", 0) == 0) {
    // The original-case header goes to the multipart parser because the boundary is compared byte
    // for byte. Any other content type leaves form and files empty.
    parse_multipart(body, type, form_, files_);
  }
}

const MultiMap& Request::form() {
  parse_body();
  return form_;
}

const std::map<std::string, UploadedFile>& Request::files() {
  parse_body();
  return files_;
}

const Json& Request::json() {
  // Parsed once and cached in json_, including the null given for other content types.
  if (!json_) {
    // Only the JSON media type itself: other types (text/plain among them) need no
    // preflight, so a foreign page could otherwise post JSON with our cookie.
    const std::string header = headers.get("Content-Type").value_or("");
    std::string_view type = header;
    // Keeps the media type before any ';': "Application/JSON; charset=utf-8" becomes
    // "Application/JSON", which iequals accepts.
    type = trim(type.substr(0, std::min(type.find(';'), type.size())));
    if (iequals(type, "application/json")) {
      auto value = read_json(body, &json_too_deep_);
      // A body of only whitespace that fails to read counts as absent, not as unreadable.
      json_unreadable_ = !value && body.find_first_not_of(" \t\r\n") != std::string::npos;
      json_ = std::move(value).value_or(Json());
    } else {
      json_ = Json();
    }
  }
  return *json_;
}

bool Request::json_unreadable() {
  // Calls json() so the flags are set on first use.
  json();
  return json_unreadable_;
}

bool Request::json_too_deep() {
  json();
  return json_too_deep_;
}

// Scans `name=value` pairs split on ';'. Names compare exactly, the first match wins, and
// surrounding double quotes are stripped: `a=1; sid="xyz"` gives "xyz" for sid.
std::optional<std::string> Request::cookie(std::string_view name) const {
  auto header = headers.get("Cookie");
  if (!header) return std::nullopt;
  std::string_view rest = *header;
  // A browser keeps far fewer cookies for one site; values past these are not read.
  constexpr int kMaxCookieValues = 200;
  for (int values = 0; !rest.empty() && values < kMaxCookieValues; ++values) {
    std::size_t semi = rest.find(';');
    std::string_view part = trim(rest.substr(0, semi));
    std::size_t eq = part.find('=');
    if (eq != std::string_view::npos && trim(part.substr(0, eq)) == name) {
      std::string_view v = trim(part.substr(eq + 1));
      if (v.size() >= 2 && v.front() == '"' && v.back() == '"') v = v.substr(1, v.size() - 2);
      return std::string(v);
    }
    // The last pair has no trailing ';'.
    if (semi == std::string_view::npos) break;
    rest.remove_prefix(semi + 1);
  }
  return std::nullopt;
}

bool foreign_origin(const Request& req) {
  auto origin = req.headers.get("Origin");
  // A request without an Origin header is not foreign. A missing Host is compared as an empty
  // string.
  if (!origin) return false;
  return !realtime::origin_matches_host(*origin, req.headers.get("Host").value_or(""));
}

// ---- response ----

const char* reason_phrase(int status) {
  // Known codes get their standard phrase; the others fall back by their hundreds digit below.
  switch (status) {
    case 100: return "Continue";
    case 101: return "Switching Protocols";
    case 200: return "OK";
    case 201: return "Created";
    case 202: return "Accepted";
    case 204: return "No Content";
    case 206: return "Partial Content";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 303: return "See Other";
    case 304: return "Not Modified";
    case 307: return "Temporary Redirect";
    case 308: return "Permanent Redirect";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 406: return "Not Acceptable";
    case 408: return "Request Timeout";
    case 409: return "Conflict";
    case 410: return "Gone";
    case 411: return "Length Required";
    case 412: return "Precondition Failed";
    case 413: return "Payload Too Large";
    case 414: return "URI Too Long";
    case 415: return "Unsupported Media Type";
    case 416: return "Range Not Satisfiable";
    case 417: return "Expectation Failed";
    case 422: return "Unprocessable Entity";
    case 426: return "Upgrade Required";
    case 428: return "Precondition Required";
    case 429: return "Too Many Requests";
    case 431: return "Request Header Fields Too Large";
    case 500: return "Internal Server Error";
    case 501: return "Not Implemented";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    case 504: return "Gateway Timeout";
    case 505: return "HTTP Version Not Supported";
    default: break;
  }
  // For example, 418 gives "Client Error", and every quotient other than 1 to 4 gives "Server
  // Error".
  switch (status / 100) {
    case 1: return "Informational";
    case 2: return "Success";
    case 3: return "Redirection";
    case 4: return "Client Error";
    default: return "Server Error";
  }
}

// Keeps the Response default HTML content type.
Response Response::html(std::string body, int status) {
  Response r;
  r.status = status;
  r.body = std::move(body);
  return r;
}

Response Response::text(std::string body, int status) {
  Response r;
  r.status = status;
  r.content_type = "text/plain; charset=utf-8";
  r.body = std::move(body);
  return r;
}

namespace {
// Compact output with no indentation and non-ASCII left unescaped; invalid UTF-8 is replaced
// instead of throwing.
std::string json_text(const Json& value) { return value.dump(-1, ' ', false, Json::error_handler_t::replace); }
}  // namespace

Response Response::json(const Json& value, int status) {
  Response r;
  r.status = status;
  r.content_type = "application/json";
  r.body = json_text(value);
  // The trailing newline matches json_list, so both give the same text for the same array.
  r.body.push_back('\n');
  return r;
}

Response Response::json_list(std::size_t count, const std::function<Json(std::size_t)>& item_at, int status) {
  Response r;
  r.status = status;
  r.content_type = "application/json";
  // Items are built and serialized one at a time and joined by ','. With count 0 the body is
  // "[]\n".
  r.body.push_back('[');
  for (std::size_t i = 0; i < count; ++i) {
    if (i > 0) r.body.push_back(',');
    // For the reserve that follows: a 20-character first item leaves 21 bytes, and with count 10
    // that reserves 21*10/4*5+2 = 262.
    r.body += json_text(item_at(i));
    // Room for every item as long as the first, and a quarter more.
    if (i == 0) r.body.reserve(r.body.size() * count / 4 * 5 + 2);
  }
  r.body += "]\n";
  return r;
}

Response Response::redirect(std::string location, int status) {
  Response r;
  r.status = status;
  // The location is set as given; the small HTML body is for clients that show it instead of
  // following.
  r.headers.set("Location", location);
  r.body = "<!doctype html>\n<html lang=en>\n<title>Redirecting...</title>\n<h1>Redirecting...</h1>\n";
  return r;
}

Response Response::empty(int status) {
  Response r;
  r.status = status;
  // The content type stays the HTML default even though the body is empty.
  r.body.clear();
  return r;
}

Response Response::download(std::string bytes, std::string content_type, const std::string& filename) {
  Response r;
  r.status = 200;
  r.content_type = std::move(content_type);
  r.body = std::move(bytes);
  // RFC 6266: plain ASCII name, plus filename* for anything else.
  bool ascii = std::all_of(filename.begin(), filename.end(),
                           [](unsigned char c) { return c >= 0x20 && c < 0x7f && c != '"' && c != '\\'; });
  // An ASCII name such as "report.xlsx" gives `attachment; filename=report.xlsx`, unquoted. Any
  // other name gives the fixed plain name download, with the real name percent-encoded in
  // filename*.
  std::string disposition = "attachment; filename=";
  if (ascii) {
    disposition += filename;
  } else {
    disposition += "download; filename*=UTF-8''" + url_encode(filename);
  }
  r.headers.set("Content-Disposition", disposition);
  return r;
}

Response send_workbook(std::string bytes, const std::string& filename) {
  // Always answers 200 with the XLSX media type.
  return Response::download(std::move(bytes), kXlsxType, filename);
}

// ---- encoding ----

std::string url_encode(std::string_view text) {
  // Keeps letters, digits and -_.~ and turns every other byte into %XX in upper-case hex, so "a b"
  // gives "a%20b" and the byte 0xC3 gives "%C3".
  static const char* hex = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size());
  for (unsigned char c : text) {
    if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~') {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back('%');
      out.push_back(hex[c >> 4]);
      out.push_back(hex[c & 15]);
    }
  }
  return out;
}

// A '%' followed by two hex digits becomes that byte, so "%2F" gives "/". A malformed or cut-off
// escape such as "%zz" or a trailing "%4" is copied as is. With plus_is_space, '+' becomes a
// space; path decoding passes false.
std::string url_decode(std::string_view text, bool plus_is_space) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (c == '%' && i + 2 < text.size()) {
      int hi = hex_value(text[i + 1]), lo = hex_value(text[i + 2]);
      if (hi >= 0 && lo >= 0) {
        out.push_back(static_cast<char>(hi * 16 + lo));
        i += 2;
        continue;
      }
    }
    out.push_back(plus_is_space && c == '+' ? ' ' : c);
  }
  return out;
}

MultiMap parse_urlencoded(std::string_view text) {
  MultiMap out;
  // A text with kMaxFormFields or more '&' separators, which means at least 1001 pairs, gives an
  // empty map.
  if (static_cast<std::size_t>(std::count(text.begin(), text.end(), '&')) >= kMaxFormFields) return out;
  while (!text.empty()) {
    std::size_t amp = text.find('&');
    std::string_view part = text.substr(0, amp);
    // Empty pieces, as in "a=1&&b=2", are skipped. A piece without '=' becomes a name with an
    // empty value.
    if (!part.empty()) {
      std::size_t eq = part.find('=');
      if (eq == std::string_view::npos) {
        out.add(url_decode(part, true), "");
      } else {
        // Only the first '=' splits, so "k=a=b" gives the value "a=b".
        out.add(url_decode(part.substr(0, eq), true), url_decode(part.substr(eq + 1), true));
      }
    }
    if (amp == std::string_view::npos) break;
    text.remove_prefix(amp + 1);
  }
  return out;
}

bool parse_multipart(std::string_view body, std::string_view content_type, MultiMap& fields,
                     std::map<std::string, UploadedFile>& files) {
  // Expected layout: "--boundary", then for each part a CRLF, header lines, a blank line, and data
  // ending at CRLF plus the delimiter. A "--" right after a delimiter closes the body.
  auto boundary = header_param(content_type, "boundary");
  if (!boundary || boundary->empty()) return false;
  const std::string delimiter = "--" + *boundary;
  // Any preamble before the first delimiter is skipped.
  std::size_t pos = body.find(delimiter);
  if (pos == std::string_view::npos) return false;
  pos += delimiter.size();
  for (std::size_t parts = 0;; ++parts) {
    if (body.substr(pos, 2) == "--") return true;  // closing delimiter
    // Reaching the limit without a closing delimiter discards everything read. Exactly 1000 parts
    // pass, while a 1001st leaves no fields or files at all.
    if (parts == kMaxFormFields) {
      fields = MultiMap();
      files.clear();
      return false;
    }
    if (body.substr(pos, 2) != "\r\n") return false;
    pos += 2;
    std::size_t head_end = body.find("\r\n\r\n", pos);
    if (head_end == std::string_view::npos) return false;
    std::string_view head = body.substr(pos, head_end - pos);
    std::size_t data_start = head_end + 4;
    // Data runs to the next CRLF plus delimiter, so it may hold bare CRLFs and any bytes not
    // followed by the boundary.
    std::size_t next = body.find("\r\n" + delimiter, data_start);
    if (next == std::string_view::npos) return false;
    std::string_view data = body.substr(data_start, next - data_start);

    std::optional<std::string> name, filename;
    std::string part_type;
    std::size_t line_start = 0;
    // Header lines are split on CRLF. Only Content-Disposition and Content-Type are read, and a
    // later duplicate overrides an earlier one.
    while (line_start <= head.size()) {
      std::size_t line_end = head.find("\r\n", line_start);
      if (line_end == std::string_view::npos) line_end = head.size();
      std::string_view line = head.substr(line_start, line_end - line_start);
      std::size_t colon = line.find(':');
      if (colon != std::string_view::npos) {
        std::string_view hname = trim(line.substr(0, colon));
        std::string_view hvalue = trim(line.substr(colon + 1));
        if (iequals(hname, "Content-Disposition")) {
          name = header_param(hvalue, "name");
          filename = header_param(hvalue, "filename");
        } else if (iequals(hname, "Content-Type")) {
          part_type = std::string(hvalue);
        }
      }
      if (line_end == head.size()) break;
      line_start = line_end + 2;
    }
    // A part without a name parameter is dropped.
    if (name) {
      // emplace keeps the first file stored under a name, so a repeated file field keeps only its
      // first part, while plain fields may repeat.
      if (filename) {
        // Browsers send an empty part (filename="") when no file was chosen.
        files.emplace(*name, UploadedFile{*filename, part_type, std::string(data)});
      } else {
        fields.add(*name, std::string(data));
      }
    }
    // Skips the CRLF and the delimiter to land on "--" or on the next part's CRLF.
    pos = next + 2 + delimiter.size();
  }
}

}  // namespace pos::http
