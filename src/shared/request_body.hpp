#pragma once
// Reading what a route is posted, one way for every route: a JSON body, its
// members and their types, or a form and its fields. What a route cannot use
// is a BodyRefusal naming the problem, answered 400 before any database work,
// with nothing stored; never a failure of the route.
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

#include "platform/http/http.hpp"
#include "platform/util/json.hpp"

namespace pos {

class BodyRefusal : public std::invalid_argument {
 public:
  using std::invalid_argument::invalid_argument;
};

inline constexpr const char* kBodyNotJson = "The request body is not valid JSON";
inline constexpr const char* kBodyNotObject = "The request body is not a JSON object";
inline constexpr const char* kBodyNotSentAsJson = "The request body must be sent as application/json";
inline constexpr const char* kBodyNotForm = "The request body must be a form, not JSON";

// The refusal in the error answer's shape: {"error": what}, status 400.
http::Response refusal_answer(const BodyRefusal& refusal);

// The body as JSON: null when there is none or it was not sent as
// application/json. A body sent as JSON that does not read (NaN among it) is
// refused; one nested too deeply never reaches a route.
Json json_body(http::Request& req);

// How a route takes a body that JSON calls empty (null, false, 0, "", [], {}).
enum class EmptyBody {
  refused,    // as any body that is not an object
  as_object,  // as an empty object
};

// json_body, which must be an object; a body that holds something but is
// not sent as application/json is refused as such.
Json object_body(http::Request& req, EmptyBody empty = EmptyBody::refused);

// The member `key`, or nullptr when `object` has none.
const Json* find_member(const Json& object, std::string_view key);
// The member `key`; refused, naming it, when absent.
const Json& required_member(const Json& object, std::string_view key);

// Typed members: absent or null reads as none; any other kind than the one
// named is refused ("'name' must be a text").
std::optional<std::string> text_member(const Json& object, std::string_view key);
std::optional<double> number_member(const Json& object, std::string_view key);
const Json* object_member(const Json& object, std::string_view key);
const Json* array_member(const Json& object, std::string_view key);

// The refusal of a member (or a value inside one) of the wrong kind:
// "'key' must be <kind>".
[[noreturn]] void refuse_member(std::string_view key, std::string_view kind);

// The body as a form (URL-encoded or multipart); a JSON body is refused.
const http::MultiMap& form_body(http::Request& req);
// The first value of a field the route cannot do without; refused, naming the
// field, when it is absent.
std::string required_field(const http::MultiMap& form, std::string_view name);

}  // namespace pos
