/*
 * Unit tests for the HTTP layer: route matching and URL building, urlencoded and multipart form
 * parsing, signed session cookies, session permissions and flash messages, JSON body reading, and
 * status reason phrases. Each test builds its own Router, request or input, so no state passes
 * between tests. Many cases probe limits (integer overflow, segment count, JSON depth, form field
 * count, cookie count) and check that input past a limit is rejected whole rather than cut short.
 */
#include "platform/http/http.hpp"
#include "platform/http/router.hpp"
#include "platform/http/session_cookie.hpp"

#include <gtest/gtest.h>

using namespace pos;
using namespace pos::http;

namespace {
// Every rule registers this same handler, because the tests only look at which rule matched and
// what it captured; the handler is never called here.
Response ok(Request&) { return Response::text("ok"); }
}  // namespace

TEST(Router, TypedSegmentsAndMethods) {
  Router r;
  r.add("/receipt/<int:table_number>", {"GET"}, "receipt", ok);
  // An empty method list still admits GET, as the cases below show.
  r.add("/get_top_products", {}, "get_top_products", ok);
  r.add("/get_top_products/<category_id>", {}, "get_top_products", ok);
  r.add("/logout", {"GET"}, "logout", ok);

  // found and allowed are checked apart: "POST /logout" finds its rule with method_allowed false,
  // so a caller can tell a wrong method from a missing path.
  struct Case {
    const char* method;
    const char* path;
    bool found;
    bool allowed;
  } cases[] = {
      {"GET", "/receipt/12", true, true},     {"GET", "/receipt/1a", false, false},
      {"GET", "/receipt/-1", false, false},   {"GET", "/receipt/", false, false},
      {"POST", "/logout", true, false},       {"GET", "/logout/extra", false, false},
      {"GET", "/get_top_products", true, true}, {"GET", "/get_top_products/3", true, true},
      {"GET", "/receipt/99999999999999999999999", true, true},
  };
  for (const auto& c : cases) {
    Match m = r.match(c.method, c.path);
    EXPECT_EQ(m.route != nullptr, c.found) << c.method << " " << c.path;
    EXPECT_EQ(m.method_allowed, c.allowed) << c.method << " " << c.path;
  }
  // Leading zeros are read as decimal, so "0042" becomes 42.
  Match m = r.match("GET", "/receipt/0042");
  EXPECT_EQ(m.ints.at("table_number"), 42);
  // Beyond 64 bits: the largest value, which no row holds, so the view answers "not found".
  EXPECT_EQ(r.match("GET", "/receipt/99999999999999999999999").ints.at("table_number"), INT64_MAX);
  // Exactly INT64_MAX parses as itself, so the clamp above only applies to values beyond it.
  EXPECT_EQ(r.match("GET", "/receipt/9223372036854775807").ints.at("table_number"), INT64_MAX);
  // An untyped segment stays text even when it holds only digits, so it never appears in ints.
  Match t = r.match("GET", "/get_top_products/3");
  EXPECT_EQ(t.text.at("category_id"), "3");
  EXPECT_EQ(t.ints.count("category_id"), 0u);
}

// The path is split on "/" before each segment is decoded. An encoded slash therefore stays inside
// one segment, while a literal slash adds a segment and breaks the match. Literal segments are
// compared after decoding, so "/%72eceipt/7" still reaches receipt. An int segment that decodes to
// "1/2" is not an integer and matches nothing.
TEST(Router, SplitsBeforeDecodingAndBoundsSegments) {
  Router r;
  r.add("/purchase_details/<invoice_number>", {"GET"}, "purchase_details", ok);
  r.add("/supplier/<name>/invoices", {"GET"}, "supplier_invoices", ok);
  r.add("/receipt/<int:table_number>", {"GET"}, "receipt", ok);

  struct Case {
    const char* path;
    const char* endpoint;  // nullptr: no rule matches
    const char* name;
    const char* value;
  } cases[] = {
      {"/purchase_details/2024%2F001", "purchase_details", "invoice_number", "2024/001"},
      {"/purchase_details/2024/001", nullptr, "", ""},
      {"/purchase_details/%D9%81%D8%A7%D8%AA%D9%88%D8%B1%D8%A9%20%25", "purchase_details", "invoice_number", "فاتورة %"},
      {"/supplier/A%2FB%20Co/invoices", "supplier_invoices", "name", "A/B Co"},
      {"/supplier/%2F/invoices", "supplier_invoices", "name", "/"},
      {"/supplier//invoices", nullptr, "", ""},
      {"/%72eceipt/7", "receipt", "table_number", "7"},
      {"/receipt/1%2F2", nullptr, "", ""},
  };
  for (const auto& c : cases) {
    Match m = r.match("GET", c.path);
    ASSERT_EQ(m.route != nullptr, c.endpoint != nullptr) << c.path;
    if (!m.route) continue;
    EXPECT_EQ(m.route->endpoint, c.endpoint) << c.path;
    EXPECT_EQ(m.text.at(c.name), c.value) << c.path;
  }
  // A value holding "/" goes out encoded and comes back whole.
  std::string link = r.url_for("supplier_invoices", {{"name", "A/B"}});
  // url_for encodes "/" as %2F, so the value survives a round trip through match.
  EXPECT_EQ(link, "/supplier/A%2FB/invoices");
  EXPECT_EQ(r.match("GET", link).text.at("name"), "A/B");

  // Thousands of segments match nothing, whatever they hold.
  std::string deep;
  for (int i = 0; i < 100000; ++i) deep += "/x";
  EXPECT_EQ(r.match("GET", deep).route, nullptr);
  // A prefix that matches a real rule does not help when extra segments follow it.
  EXPECT_EQ(r.match("GET", "/supplier/a/invoices/" + deep).route, nullptr);
}

// url_for puts parameters named in a rule into the path and appends the others as a query string.
// With category_id given, the second get_top_products rule is chosen. Space becomes %20, not "+".
// An unknown endpoint throws std::invalid_argument.
TEST(Router, UrlFor) {
  Router r;
  r.add("/login", {"GET", "POST"}, "login", ok);
  r.add("/get_top_products", {}, "get_top_products", ok);
  r.add("/get_top_products/<category_id>", {}, "get_top_products", ok);
  r.add("/users/edit/<username>", {}, "edit_user", ok);
  EXPECT_EQ(r.url_for("login"), "/login");
  EXPECT_EQ(r.url_for("login", {{"nocache", "1.5"}}), "/login?nocache=1.5");
  EXPECT_EQ(r.url_for("get_top_products", {{"category_id", "7"}}), "/get_top_products/7");
  EXPECT_EQ(r.url_for("edit_user", {{"username", "a b"}}), "/users/edit/a%20b");
  EXPECT_EQ(r.url_for("login", {{"message", "خطأ & x"}}),
            "/login?message=%D8%AE%D8%B7%D8%A3%20%26%20x");
  EXPECT_THROW(r.url_for("nope"), std::invalid_argument);
}

// The string is split on "&" and "=" before decoding, so %26 in a value yields a literal "&". Keys
// are decoded too, so "%5B%5D" matches "[]". Repeated keys keep their order. "+" becomes a space.
// A bare "flag" counts as present, and "empty=" holds an empty string.
TEST(Forms, UrlencodedKeepsRepeatsAndDecodes) {
  MultiMap m = parse_urlencoded("ingredients%5B%5D=1&quantities%5B%5D=2.5&ingredients%5B%5D=3&name=a+b%26c&flag&empty=");
  EXPECT_EQ(m.all("ingredients[]"), (std::vector<std::string>{"1", "3"}));
  EXPECT_EQ(m.get_or("name"), "a b&c");
  EXPECT_TRUE(m.has("flag"));
  EXPECT_EQ(m.get_or("empty", "x"), "");
  EXPECT_FALSE(m.get("missing"));
  // Malformed escapes such as "%zz" or a truncated "%4" pass through unchanged instead of failing.
  EXPECT_EQ(url_decode("%zz%4", false), "%zz%4");
}

// The body checks three things. A ";" inside a quoted filename does not end the parameter. File
// data may hold CRLF and a "--inner" line that is not the boundary. A part with an empty filename
// still parses.
TEST(Forms, MultipartFieldsAndFiles) {
  std::string body =
      "--XyZ\r\nContent-Disposition: form-data; name=\"company_name\"\r\n\r\nمطعم\r\n"
      "--XyZ\r\nContent-Disposition: form-data; name=\"file\"; filename=\"a;b.xlsx\"\r\n"
      "Content-Type: application/octet-stream\r\n\r\nPK\x03\x04\r\n--inner\r\n"
      "--XyZ\r\nContent-Disposition: form-data; name=\"company_logo\"; filename=\"\"\r\n\r\n\r\n"
      "--XyZ--\r\n";
  MultiMap fields;
  std::map<std::string, UploadedFile> files;
  ASSERT_TRUE(parse_multipart(body, "multipart/form-data; boundary=XyZ", fields, files));
  EXPECT_EQ(fields.get_or("company_name"), "مطعم");
  ASSERT_EQ(files.count("file"), 1u);
  EXPECT_EQ(files["file"].filename, "a;b.xlsx");
  // The expected length 13 is the 4 leading bytes plus CRLF (2) plus "--inner" (7). The CRLF just
  // before "--XyZ" belongs to the delimiter, not to the data.
  EXPECT_EQ(files["file"].data, std::string("PK\x03\x04\r\n--inner", 13));
  EXPECT_EQ(files["company_logo"].filename, "");
  // Without a boundary parameter the parse fails outright.
  EXPECT_FALSE(parse_multipart("garbage", "multipart/form-data", fields, files));
}

TEST(SessionCookie, RoundTripAndTampering) {
  SessionSigner signer("k1");
  Json data{{"username", "admin"}, {"permissions", {{"can_view_reports", true}}}};
  std::string cookie = signer.encode(data);
  ASSERT_TRUE(signer.decode(cookie));
  EXPECT_EQ(*signer.decode(cookie), data);

  std::string tampered = cookie;
  // The ternary always changes the byte, so the signature check must fail.
  tampered[2] = tampered[2] == 'A' ? 'B' : 'A';
  EXPECT_FALSE(signer.decode(tampered));
  // A cookie signed under one key is rejected under another, as is text with no dot separator and
  // the empty string.
  EXPECT_FALSE(SessionSigner("k2").decode(cookie));
  EXPECT_FALSE(signer.decode("no-dot"));
  EXPECT_FALSE(signer.decode(""));
}

TEST(Session, PermissionsOnlyTrueGrants) {
  // Only a JSON boolean true grants a permission. The string "true", the number 1, false, a
  // missing key and a default Session all deny.
  Session s(Json{{"permissions", {{"a", true}, {"b", "true"}, {"c", 1}, {"d", false}}}});
  EXPECT_TRUE(s.permission("a"));
  EXPECT_FALSE(s.permission("b"));
  EXPECT_FALSE(s.permission("c"));
  EXPECT_FALSE(s.permission("d"));
  EXPECT_FALSE(s.permission("missing"));
  EXPECT_FALSE(Session().permission("a"));
  s.flash("hello", "error");
  // take_flashes returns the queued messages with their categories and empties the queue, so a
  // second call returns nothing.
  Json f = s.take_flashes();
  ASSERT_EQ(f.size(), 1u);
  EXPECT_EQ(f[0]["category"], "error");
  EXPECT_TRUE(s.take_flashes().empty());
}

// json() returns null unless the media type is exactly application/json and the body parses within
// the depth limit. The type is compared case-insensitively, after trimming spaces and dropping
// parameters.
TEST(Request, JsonBodyParsesOnlyJsonOfBoundedDepth) {
  auto body_of = [](std::string type, std::string body) {
    Request r;
    r.headers.add("Content-Type", std::move(type));
    r.body = std::move(body);
    return r.json();
  };
  EXPECT_EQ(body_of("application/json", R"({"a":[1,{"b":2}]})")["a"][1]["b"], 2);
  EXPECT_TRUE(body_of("application/json", "{bad").is_null());
  EXPECT_TRUE(body_of("text/plain", R"({"a":1})").is_null());
  // The media type itself decides, parameters aside: a type that merely mentions JSON
  // needs no preflight from a foreign page, so it is not read.
  EXPECT_EQ(body_of(" Application/JSON ; charset=utf-8", R"({"a":1})")["a"], 1);
  for (const char* type : {"text/plain; x=json", "application/jsonp", "text/json", "application/x-json", ""})
    EXPECT_TRUE(body_of(type, R"({"a":1})").is_null()) << type;
  // 30000 nested arrays exceed the depth limit and read as null, while 60 levels still parse.
  EXPECT_TRUE(body_of("application/json", std::string(30000, '[') + std::string(30000, ']')).is_null());
  EXPECT_FALSE(body_of("application/json", std::string(60, '[') + std::string(60, ']')).is_null());
}

TEST(JsonReader, StopsAtTheDepthLimit) {
  const auto nested = [](int levels, const std::string& inner = "") {
    return std::string(levels, '[') + inner + std::string(levels, ']');
  };
  struct Case {
    const char* name;
    std::string text;
    bool read;
  };
  // kMaxJsonDepth counts every container, objects included: one object around kMaxJsonDepth - 1
  // arrays is exactly at the limit. Brackets inside a string do not count. Trailing text and empty
  // input fail.
  const Case cases[] = {
      {"at the limit", nested(kMaxJsonDepth), true},
      {"objects and lists at the limit", "{\"a\":" + nested(kMaxJsonDepth - 1) + "}", true},
      {"one level past it", nested(kMaxJsonDepth + 1), false},
      {"far past it", nested(1'000'000), false},
      {"past it, unclosed", std::string(1'000'000, '{'), false},
      {"brackets inside a text count for nothing", "[\"" + nested(100) + "\"]", true},
      {"no JSON", "{bad", false},
      {"trailing text", "[1] 2", false},
      {"empty", "", false},
  };
  for (const Case& c : cases) EXPECT_EQ(read_json(c.text).has_value(), c.read) << c.name;
  EXPECT_EQ(read_json(R"({"a":[1,{"b":"x"}]})"), Json::parse(R"({"a":[1,{"b":"x"}]})"));
}

// Exactly kMaxFormFields fields parse. One more yields no fields at all, so an oversized form is
// dropped, not truncated.
TEST(Forms, MoreFieldsThanAnyFormReadAsNone) {
  auto urlencoded = [](std::size_t n) {
    std::string text = "a=1";
    for (std::size_t i = 1; i < n; ++i) text += "&a=1";
    return parse_urlencoded(text).items().size();
  };
  EXPECT_EQ(urlencoded(kMaxFormFields), kMaxFormFields);
  EXPECT_EQ(urlencoded(kMaxFormFields + 1), 0u);

  auto multipart = [](std::size_t n, MultiMap& fields, std::map<std::string, UploadedFile>& files) {
    std::string body;
    for (std::size_t i = 0; i < n; ++i)
      body += "--b\r\nContent-Disposition: form-data; name=\"f" + std::to_string(i) + "\"; filename=\"x\"\r\n\r\nx\r\n";
    body += "--b--\r\n";
    return parse_multipart(body, "multipart/form-data; boundary=b", fields, files);
  };
  MultiMap fields;
  std::map<std::string, UploadedFile> files;
  EXPECT_TRUE(multipart(kMaxFormFields, fields, files));
  EXPECT_EQ(files.size(), kMaxFormFields);
  // Both containers are reset so the emptiness checks below reflect only what the oversized body
  // leaves behind.
  fields = MultiMap();
  files.clear();
  // Twenty times the limit makes parse_multipart return false and leaves both fields and files
  // empty.
  EXPECT_FALSE(multipart(20 * kMaxFormFields, fields, files));
  EXPECT_TRUE(files.empty());
  EXPECT_TRUE(fields.empty());
}

// The session cookie is still found after 150 other pairs, but not after 5000, so only a bounded
// number of pairs is read.
TEST(Request, ReadsAsManyCookieValuesAsABrowserKeeps) {
  auto cookie_after = [](std::size_t others) {
    Request r;
    std::string header;
    for (std::size_t i = 0; i < others; ++i) header += "c" + std::to_string(i) + "=v; ";
    r.headers.add("Cookie", header + "session=s");
    return r.cookie("session");
  };
  EXPECT_EQ(cookie_after(0), "s");
  EXPECT_EQ(cookie_after(150), "s");
  EXPECT_FALSE(cookie_after(5000));
}

// Every listed code maps to its exact phrase. Any other code falls back to the name of its
// hundreds class: 299 reads "Success", 418 "Client Error", 599 "Server Error".
TEST(StatusLine, EveryStatusTheServerSendsHasItsStandardReasonPhrase) {
  const std::pair<int, std::string_view> sent[] = {
      {101, "Switching Protocols"}, {200, "OK"}, {204, "No Content"}, {302, "Found"}, {304, "Not Modified"},
      {400, "Bad Request"}, {401, "Unauthorized"}, {403, "Forbidden"}, {404, "Not Found"}, {408, "Request Timeout"},
      {409, "Conflict"}, {413, "Payload Too Large"}, {414, "URI Too Long"}, {429, "Too Many Requests"},
      {431, "Request Header Fields Too Large"}, {500, "Internal Server Error"}, {501, "Not Implemented"},
      {503, "Service Unavailable"},
  };
  for (const auto& [status, phrase] : sent) EXPECT_EQ(pos::http::reason_phrase(status), phrase) << status;
  // One without a phrase of its own still reads as what it is.
  EXPECT_STREQ(pos::http::reason_phrase(299), "Success");
  EXPECT_STREQ(pos::http::reason_phrase(418), "Client Error");
  EXPECT_STREQ(pos::http::reason_phrase(599), "Server Error");
}
