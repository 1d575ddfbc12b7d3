#pragma once
// A dining table's open cart: its stored cart lines, nothing more.
#include <chrono>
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

// The numbers the table-service page opens: 1 to nine digits, written
// without leading zeros (0 is the counter's).
inline constexpr long long kLargestTableNumber = 999'999'999;

// A cart line as pages and answers carry it: product_id, product_name,
// quantity, price and, in the long form, the line's total.
Json cart_line_dict(const model::NamedCartItem& line, bool with_total);

// A write of a table (a save, a checkout, a removal of a saved line, the end of
// one of its receipts) stores nothing later than this long after its request
// arrived: its waits for a thread, for the table's lock and for rows count in
// it. One that cannot have the table in time, or would commit later, is rolled
// back and fails as a busy table does. The tables page is handed the figure: a
// write whose answer it lost can no longer be stored once this long (and a
// margin) has passed since the page sent it.
inline constexpr int kTableWriteSeconds = 30;
using WriteDeadline = std::chrono::steady_clock::time_point;
WriteDeadline table_write_deadline(const http::Request& req);
// Commits the write of `table_number` unless `until` has passed; then rolls it
// back and throws the table's busy message.
void commit_table_write(db::Session& s, long long table_number, WriteDeadline until);

// Holds the table's cart lock while it lives: every writer of a table's cart
// takes it, so two writers of one table run one after the other. It waits for
// the lock until `until` at most, then throws the table's busy message. Destroy
// it after the transaction has been committed or rolled back.
class TableCartLock {
 public:
  TableCartLock(db::Session& s, long long table_number, WriteDeadline until);
  ~TableCartLock();
  TableCartLock(const TableCartLock&) = delete;
  TableCartLock& operator=(const TableCartLock&) = delete;

 private:
  db::Session& s_;
  long long table_number_;
};

// A table's stored lines as the page reads them: `cart` (long form), `total`
// (the whole number 0 while no line is listed) and `revision`.
Json stored_cart_answer(const model::TableCart& cart);
// `answer` with the table's stored lines beside its own members, as
// `get_cart_items` gives them (`cart`, `total`, `revision`): the answer of a
// write that changed them, which a page shows whatever happens to its reads after.
Json with_stored_cart(Json answer, const model::TableCart& cart);

// Every open table's lines and every table's revision, of one moment:
// `tables_cart` (number -> lines in the short form) and `revisions` (number ->
// revision; a table not named has revision 0).
Json open_tables_state(db::Session& s);

// Tells every screen a table's status as of `revision` ("table_status_update").
void announce_status(const Json& table_number, const char* status, long long revision);

// After a committed change of a table's cart: tells every screen the table's lines
// and status (`cart`, read or known under `lock` once the lines were final) once the
// answer has gone, then `also`, then lets the lock go, so the broadcasts of one
// table leave in the order of its changes.
void announce_cart_after_answer(http::Request& req, long long table_number, std::unique_ptr<TableCartLock> lock,
                                model::TableCart cart, std::function<void()> also = {});

}  // namespace pos
