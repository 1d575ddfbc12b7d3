#pragma once
// Reading the cart lines that the sales pages post.
#include <optional>
#include <string>
#include <vector>

#include "platform/util/json.hpp"

namespace pos {

// The refusal of a cart the sales pages could not have posted.
inline constexpr const char* kInvalidCart = "Invalid cart data";

// A whole, non-negative quantity within the bounds of a quantity; none for
// anything else (a fraction, a negative number, text, true, null).
std::optional<long long> whole_quantity(const Json& quantity);

// What every selling route reads of a posted cart line, and the line itself
// (an object of the posted body) for the members only its route reads.
struct PostedCartLine {
  std::string product_name;  // a number posted as a name is looked up as its digits
  long long quantity = 0;
  const Json* line = nullptr;
};

// The lines of a posted `cart`: a list of at most kMaxCartLines objects, each
// with a `product_name` (text or a number) and a whole_quantity `quantity`.
// None for anything else, which the route refuses as kInvalidCart before it
// asks the database anything: a page that gets a failure for it takes the
// answer for a lost one and sends the cart again.
std::optional<std::vector<PostedCartLine>> posted_cart_lines(const Json& cart);

// The id a page gives one write (a table's save: `save_id`; a counter sale:
// `sale_id`) so that sending it again after a lost answer does it once: the
// body's member `key`, text of 8 to 64 characters of A-Z, a-z, 0-9, "_" and
// "-". Every route that takes such an id reads it here.
struct PostedWriteId {
  bool malformed = false;        // the member is there but is no such id: the write is refused as kInvalidCart
  std::optional<std::string> id;  // none when the body has no such member
};
PostedWriteId posted_write_id(const Json& body, const char* key);

}  // namespace pos
