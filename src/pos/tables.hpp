#pragma once
// A dining table's open cart: its stored cart lines, nothing more.
#include <functional>
#include <memory>

#include "core/model/sales.hpp"
#include "platform/db/db.hpp"
#include "platform/http/http.hpp"
#include "platform/util/json.hpp"

namespace pos {

// Occupied while at least one cart line carries the table's number; the
// `status` column of the table row is never consulted.
bool is_table_occupied(db::Session& s, long long table_number);
inline const char* table_status_word(bool occupied) { return occupied ? "occupied" : "available"; }

// A cart line as pages and answers carry it: product_id, product_name,
// quantity, price and, in the long form, the line's total.
Json cart_line_dict(const model::NamedCartItem& line, bool with_total);

// Holds the table's cart lock while it lives: every writer of a table's cart
// takes it, so two writers of one table run one after the other. Destroy it
// after the transaction has been committed or rolled back.
class TableCartLock {
 public:
  TableCartLock(db::Session& s, long long table_number);
  ~TableCartLock();
  TableCartLock(const TableCartLock&) = delete;
  TableCartLock& operator=(const TableCartLock&) = delete;

 private:
  db::Session& s_;
  long long table_number_;
};

// After a committed change of a table's cart: tells every screen the table's lines
// and status once the answer has gone, reading them while `lock` still keeps the
// table's other writers out, then lets the lock go.
// `also` runs after that, still under the lock.
void announce_cart_after_answer(http::Request& req, long long table_number, std::unique_ptr<TableCartLock> lock,
                                std::function<void()> also = {});
// The same for a table whose lines were all removed under `lock`: nothing to read.
void announce_emptied_cart_after_answer(http::Request& req, long long table_number, std::unique_ptr<TableCartLock> lock);

}  // namespace pos
