#pragma once
// What the corrections after a sale share: the money taken back, which lines
// are still open, the receipt's status after a line changed, reading the posted
// quantities, putting goods back into stock, and running again after a deadlock.
//
// The money: a correction never changes the receipt's `total` (what was
// charged); every refund is the goods' amount less their share of the
// discount, in whole cents, and is added to `cancelled_amount`. Tax is never
// given back, so `cancelled_amount` never exceeds subtotal - discount: a
// refund is never negative and never more than what is left, and the
// correction that leaves no line open gives back exactly what is left.
#include <optional>
#include <string>
#include <vector>

#include "core/model/catalogue.hpp"
#include "core/model/sales.hpp"
#include "platform/db/db.hpp"
#include "platform/util/cents.hpp"
#include "platform/util/json.hpp"
#include "pos/stock_rule.hpp"

namespace pos {

// What is left to give back: subtotal - discount - cancelled_amount, in the
// cents the receipt shows, not below 0.
Cents refundable_cents(const model::Receipt& receipt);

// The money taken back for `quantity` units sold at `price` on `receipt`:
// their amount less their share of the discount (amount x discount /
// subtotal, none when the subtotal is not above 0), within what is left.
Cents line_refund_cents(const model::Receipt& receipt, double price, long long quantity);

// The receipt's cancelled_amount once `refund` more is given back.
double cancelled_amount_after(const model::Receipt& receipt, Cents refund);

// "completed" and "modified" lines are open; "cancelled" is final.
bool is_open_line(const model::ReceiptItem& line);

// The receipt's status once the line `cancelled_id` is cancelled: "cancelled"
// when no other line stays open, else "partially_cancelled".
std::string receipt_status_after_cancel(const std::vector<model::ReceiptItem>& lines, long long cancelled_id);

// The quantity a customer keeps, as a return posts it: an integer as it is, a
// fraction truncated toward zero, true 1 and false 0, or a text holding a whole
// number (blanks around, a sign, single underscores between digits, digits of
// any script). Values beyond the range of long long saturate, so a huge number
// still compares as "too many" and a hugely negative one as negative. Anything
// else is refused (BodyRefusal, naming new_quantity).
long long read_new_quantity(const Json& value);

// A whole number posted as a JSON number or as digits in text (the way the
// database would compare it with an integer column); none for anything else.
std::optional<long long> posted_whole_number(const Json& value);

// Puts `units` of `product` back by the stock rule, in the caller's transaction.
void put_back_stock(db::Session& s, const model::Product& product, long long units);

}  // namespace pos
