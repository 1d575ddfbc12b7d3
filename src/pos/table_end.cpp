// After checkout a table receipt stays "active" until the staff end the table;
// the day's active table receipts form the checkout history.
#include "core/app.hpp"
#include "platform/util/log.hpp"
#include "pos/receipts.hpp"
#include "pos/tables.hpp"
#include "shared/answers.hpp"
#include "shared/formats.hpp"

namespace pos {

http::Response end_table(http::Request& req) {
  if (!req.session.permission("can_access_tables_section")) return error_answer("Access denied", 403);
  db::Session& db = *req.db;
  try {
    const long long table_number = req.param_int("table_number");
    const std::string order_code = req.param("order_code");
    // Ending a receipt changes neither the table's lines nor its status, so the
    // table's revision stays. Locked, so of two calls for one receipt the later one finds it ended.
    auto found = model::lock_active_receipt(db, table_number, order_code);
    if (!found) {
      db.rollback();
      log_line("[لم يتم العثور] لا يوجد إيصال نشط للطاولة رقم " + std::to_string(table_number) + " بكود " +
               order_code);
      return error_answer("لم يتم العثور على الطاولة أو الإيصال", 404);
    }
    const std::string id = std::to_string(found->id);
    log_line("[قبل التغيير] إيصال: id=" + id + ", statust=" + found->statust.value_or("None") +
             ", order_code=" + found->order_code);
    model::set_receipt_statust(db, found->id, "ended");
    log_line("[بعد التغيير] إيصال: id=" + id + ", statust=ended, order_code=" + found->order_code);
    // Its wait for the receipt's row counts in the bound of a table's write.
    commit_table_write(db, table_number, table_write_deadline(req));
    log_line("[تم الحفظ] تم تنفيذ db.session.commit() بنجاح");
    return http::Response::json(Json{{"success", true}});
  } catch (const std::exception& e) {
    db.rollback();
    log_line("Error in end_table: ", e.what());
    return error_answer(core::answer_text(e), 500);
  }
}

http::Response get_checkout_history(http::Request& req) {
  try {
    const std::string today = format_moment(local_moment(), "%Y-%m-%d");
    Json receipt_list = Json::array();
    for (const auto& sold : model::active_table_receipts_of_day(*req.db, today)) {
      const auto& r = sold.receipt;
      receipt_list.push_back(Json{{"order_code", r.order_code},
                                  {"table_number", r.table_number},
                                  {"checkout_time", reformat_stored(r.created_at, "%Y-%m-%d %H:%M:%S")},
                                  {"total_amount", r.total},
                                  {"cashier", sold.username}});
    }
    return http::Response::json(receipt_list);
  } catch (const std::exception& e) {
    log_line("Error in get_checkout_history: ", e.what());
    return error_answer(core::answer_text(e), 500);
  }
}

}  // namespace pos
