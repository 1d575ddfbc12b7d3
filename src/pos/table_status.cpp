// What every screen needs to know about the tables: one table's status and
// the counts of tables. Each answer is also broadcast to every screen.
#include "core/app.hpp"
#include "platform/util/log.hpp"
#include "pos/table_service.hpp"
#include "pos/tables.hpp"
#include "shared/answers.hpp"

namespace pos {

http::Response get_table_status(http::Request& req) {
  try {
    const long long table_number = req.param_int("table_number");
    const auto state = model::table_state(*req.db, table_number);
    const char* status = table_status_word(state.occupied);
    announce_status(table_number, status, state.revision);
    return http::Response::json(Json{{"status", status}});
  } catch (const std::exception& e) {
    return error_answer(core::answer_text(e), 500);
  }
}

http::Response get_table_statistics(http::Request& req) {
  try {
    // Occupied tables come from the cart lines, all tables from the table rows;
    // the two are not matched, so lines under unknown numbers count as occupied.
    long long occupied = model::count_occupied_tables(*req.db);
    long long total = model::count_tables(*req.db);
    Json statistics{{"total_tables", total}, {"occupied_tables", occupied}, {"available_tables", total - occupied}};
    core::app().hub().emit("table_statistics_update", statistics);
    return http::Response::json(statistics);
  } catch (const std::exception& e) {
    log_line("Error in get_table_statistics: ", e.what());
    return error_answer(core::answer_text(e), 500);
  }
}

}  // namespace pos
