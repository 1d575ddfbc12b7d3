#include "shared/request_body.hpp"

#include <cctype>

#include "shared/answers.hpp"

namespace pos {

namespace {

// The media type the request names, without its parameters, in lower case.
std::string media_type(const http::Request& req) {
  std::string type = req.headers.get("Content-Type").value_or("");
  type = type.substr(0, type.find(';'));
  const auto first = type.find_first_not_of(" \t");
  const auto last = type.find_last_not_of(" \t");
  type = first == std::string::npos ? "" : type.substr(first, last - first + 1);
  for (char& c : type) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return type;
}

bool sent_as_json(const http::Request& req) { return media_type(req) == "application/json"; }

bool blank(const std::string& body) { return body.find_first_not_of(" \t\r\n") == std::string::npos; }

}  // namespace

http::Response refusal_answer(const BodyRefusal& refusal) { return error_answer(refusal.what(), 400); }

Json json_body(http::Request& req) {
  if (req.json_unreadable()) throw BodyRefusal(kBodyNotJson);
  return req.json();
}

Json object_body(http::Request& req, EmptyBody empty) {
  Json body = json_body(req);
  // JSON under another media type reads as no body at all; one that holds
  // something is told why it is not read.
  if (!sent_as_json(req) && !blank(req.body)) throw BodyRefusal(kBodyNotSentAsJson);
  if (empty == EmptyBody::as_object && is_false_like(body)) return Json::object();
  if (!body.is_object()) throw BodyRefusal(kBodyNotObject);
  return body;
}

void refuse_member(std::string_view key, std::string_view kind) {
  throw BodyRefusal("'" + std::string(key) + "' must be " + std::string(kind));
}

const Json* find_member(const Json& object, std::string_view key) {
  if (!object.is_object()) return nullptr;
  auto it = object.find(std::string(key));
  return it == object.end() ? nullptr : &*it;
}

const Json& required_member(const Json& object, std::string_view key) {
  if (!object.is_object()) throw BodyRefusal("Expected an object holding '" + std::string(key) + "'");
  const Json* found = find_member(object, key);
  if (!found) throw BodyRefusal("'" + std::string(key) + "' is missing");
  return *found;
}

namespace {

// The member when it holds something: absent and null are the same to a route.
const Json* present(const Json& object, std::string_view key) {
  const Json* found = find_member(object, key);
  return found && !found->is_null() ? found : nullptr;
}

}  // namespace

std::optional<std::string> text_member(const Json& object, std::string_view key) {
  const Json* found = present(object, key);
  if (!found) return std::nullopt;
  if (!found->is_string()) refuse_member(key, "a text");
  return found->get<std::string>();
}

std::optional<double> number_member(const Json& object, std::string_view key) {
  const Json* found = present(object, key);
  if (!found) return std::nullopt;
  if (!found->is_number()) refuse_member(key, "a number");
  return found->get<double>();
}

const Json* object_member(const Json& object, std::string_view key) {
  const Json* found = present(object, key);
  if (found && !found->is_object()) refuse_member(key, "an object");
  return found;
}

const Json* array_member(const Json& object, std::string_view key) {
  const Json* found = present(object, key);
  if (found && !found->is_array()) refuse_member(key, "a list");
  return found;
}

const http::MultiMap& form_body(http::Request& req) {
  // A page's script that posts JSON to a form route would find every field
  // missing; it is told what it sent instead.
  if (sent_as_json(req)) throw BodyRefusal(kBodyNotForm);
  return req.form();
}

std::string required_field(const http::MultiMap& form, std::string_view name) {
  auto value = form.get(name);
  if (!value) throw BodyRefusal("missing form field '" + std::string(name) + "'");
  return *value;
}

}  // namespace pos
