// A stock count replaces stock with the figures counted, from the count sheet
// or from the count page, and keeps what each product held before.
#include <algorithm>
#include <cmath>
#include <stdexcept>
#include <unordered_map>

#include "access/gates.hpp"
#include "access/guard.hpp"
#include "core/bounds.hpp"
#include "core/model/catalogue.hpp"
#include "core/model/stock.hpp"
#include "core/model/users.hpp"
#include "platform/util/cents.hpp"
#include "platform/util/log.hpp"
#include "shared/export_sheet.hpp"
#include "shared/formats.hpp"
#include "shared/request_body.hpp"
#include "shared/xlsx_upload.hpp"
#include "stock/count_sheet.hpp"
#include "stock/stock.hpp"
#include "stock/stock_rows.hpp"

namespace pos::stock {

using http::Response;

namespace {

constexpr const char* kInventoryFlag = "can_manage_inventory";

struct CountEntry {
  long long product_id = 0;
  double figure = 0;
};

// The count row, then one record per entry whose product exists, each stock
// replaced under its row lock. The rows are locked in id order first, so two
// counts cannot deadlock and a sale landing meanwhile waits: each record's
// previous quantity is exactly the stock the count replaced (for a product
// counted twice, the figure of its earlier entry). Every step is a few
// batched statements, so a sheet of many rows holds its locks briefly.
long long record_count(db::Session& db, long long user_id, const std::vector<CountEntry>& entries,
                       std::optional<std::string> created_at) {
  model::NewInventoryCount count;
  count.name = "Count " + db::format_local("%Y-%m-%d %H:%M");
  count.user_id = user_id;
  count.created_at = std::move(created_at);
  const long long count_id = model::insert_inventory_count(db, count);

  std::vector<long long> ids;
  ids.reserve(entries.size());
  for (const auto& e : entries) ids.push_back(e.product_id);
  std::unordered_map<long long, double> stock;  // as each entry finds it
  for (const auto& row : model::lock_stocks(db, std::move(ids))) stock.emplace(row.id, row.stock);

  std::vector<model::NewInventory> records;
  records.reserve(entries.size());
  const std::string now = db::local_now();
  for (const auto& e : entries) {
    const auto held = stock.find(e.product_id);
    if (held == stock.end()) continue;  // no such product
    // On the stock's own decimals: a count of the figure shown is no difference.
    const double figure = round_stock(e.figure);
    records.push_back({count_id, e.product_id, held->second, figure, user_id, now});
    held->second = figure;
  }
  std::vector<model::StockFigure> figures;
  figures.reserve(stock.size());
  for (const auto& [id, quantity] : stock) figures.push_back({id, quantity});
  std::sort(figures.begin(), figures.end(),
            [](const model::StockFigure& a, const model::StockFigure& b) { return a.product_id < b.product_id; });
  model::set_stocks(db, figures);
  model::insert_inventories(db, records);
  db.commit();
  return count_id;
}

std::string report_url(long long count_id) {
  return core::url_for("inventory_report", {{"inventory_count", std::to_string(count_id)}});
}

long long signed_in_user(http::Request& req) {
  auto id = access::current_user_id(req);
  if (!id) throw std::runtime_error("No signed-in user");
  return *id;
}

Response error_answer(const std::string& text, int status) { return Response::json(Json{{"error", text}}, status); }
Response failure_answer(const std::string& text, int status = 200) {
  return Response::json(Json{{"success", false}, {"error", text}}, status);
}

}  // namespace

Response inventory_count(http::Request& req) {
  if (!access::has_permission(req, kInventoryFlag)) return access::access_denied_text();
  return core::render_template(
      req, "inventory/count.html",
      Json{{"inventory_items", product_rows(model::countable_products(*req.db))},
           {"permissions", req.session.permissions()}});
}

Response export_count(http::Request& req) {
  try {
    std::string bytes = count_sheet(model::countable_products(*req.db));
    return send_export(std::move(bytes), "Vidod_count_" + db::format_local("%Y_%m_%d") + ".xlsx");
  } catch (const std::exception& e) {
    log_line("Error exporting count sheet: ", e.what());
    return error_answer(core::answer_text(e), 500);
  }
}

Response import_count(http::Request& req) {
  if (!access::has_permission(req, kInventoryFlag)) return access::access_denied_json();
  const auto upload = check_xlsx_upload(req);
  constexpr const char* kWrongFile = "Invalid file format. Please upload an Excel file";
  switch (upload.problem) {
    case UploadProblem::no_file:
      return error_answer("No file uploaded", 400);
    case UploadProblem::no_name:
      return error_answer("No file selected", 400);
    case UploadProblem::not_xlsx:
      return error_answer(kWrongFile, 400);
    case UploadProblem::none:
      break;
  }

  db::Session& db = *req.db;
  try {
    xlsx::Sheet sheet;
    try {
      sheet = xlsx::read_sheet(upload.file->data, xlsx::SheetChoice::active);
    } catch (const xlsx::LimitError& e) {
      return error_answer(e.what(), 400);  // what is too large, or too many reads at once
    }

    // The rows that name a code and hold a figure, then their products in
    // one look-up; a row whose code names no product is passed over unread.
    std::vector<std::size_t> rows;
    std::vector<std::string> codes;
    for (std::size_t row = 1; row < sheet.row_count(); ++row) {
      if (empty_code(sheet.cell(row, 0)) || sheet.cell(row, 4).empty()) continue;
      rows.push_back(row);
      codes.push_back(sheet.cell(row, 0).text());
    }
    const auto product_ids = model::product_ids_by_codes(db, codes);
    std::vector<CountEntry> entries;
    for (std::size_t i = 0; i < rows.size(); ++i) {
      if (!product_ids[i]) continue;
      std::optional<double> figure;
      try {
        figure = counted_figure(sheet.cell(rows[i], 4));
      } catch (const std::invalid_argument&) {
        db.rollback();
        return error_answer("Invalid count", 400);
      }
      if (figure) entries.push_back({*product_ids[i], *figure});
    }
    if (entries.empty()) return error_answer("No valid data found in file", 400);

    const long long count_id = record_count(db, signed_in_user(req), entries, db::local_now());
    return Response::json(Json{{"success", true},
                               {"message", "Data imported and saved successfully"},
                               {"redirect_url", report_url(count_id)}});
  } catch (const std::exception& e) {
    db.rollback();
    log_line("Error importing inventory: ", e.what());
    return error_answer(core::answer_text(e), 500);
  }
}

Response save_count(http::Request& req) {
  if (!access::has_permission(req, kInventoryFlag)) return access::access_denied_failure();
  db::Session& db = *req.db;
  try {
    // The whole body is read before the database is asked anything; `counts`
    // null is an empty count.
    const Json body = object_body(req);
    std::vector<CountEntry> entries;
    if (const Json* counts = array_member(body, "counts")) {
      for (const Json& entry : *counts) {
        if (!entry.is_object()) throw BodyRefusal("A count entry is not an object");
        if (!entry.contains("product_id")) throw BodyRefusal("A count entry has no product_id");
        if (!entry.contains("actual_count")) throw BodyRefusal("A count entry has no actual_count");
        const Json& figure = entry["actual_count"];
        // Text, null, negatives and figures beyond the bounds are no count.
        if (!figure.is_number() || figure.get<double>() < 0 || !within_bounds(figure.get<double>(), Figure::quantity))
          throw BodyRefusal("Invalid count");
        const auto id = product_id_of(entry["product_id"]);
        if (!id) continue;  // names no product
        entries.push_back({*id, figure.get<double>()});
      }
    }
    const long long count_id = record_count(db, signed_in_user(req), entries, std::nullopt);
    return Response::json(Json{{"success", true}, {"redirect_url", report_url(count_id)}});
  } catch (const BodyRefusal& refusal) {
    return failure_answer(refusal.what(), 400);
  } catch (const std::exception& e) {
    db.rollback();
    log_line("Error saving inventory count: ", e.what());
    return failure_answer(core::answer_text(e));
  }
}

Response inventory_report(http::Request& req) {
  if (!access::has_permission(req, kInventoryFlag)) return access::access_denied_text();
  db::Session& db = *req.db;
  const std::string selected = req.query.get_or("inventory_count");
  const auto users = usernames(db);
  Json records = nullptr;
  std::optional<long long> selected_id;
  if (!selected.empty()) {
    records = Json::array();
    // Only a whole number names a count: "1abc" is not count 1.
    selected_id = whole_number(selected);
    if (selected_id) {
      const auto count = model::count_records(db, *selected_id);
      std::vector<long long> ids;
      ids.reserve(count.size());
      for (const auto& record : count) ids.push_back(record.product_id);
      const auto products = model::find_products(db, ids);  // one statement, in record order
      for (std::size_t i = 0; i < count.size(); ++i) {
        const auto& record = count[i];
        records.push_back(Json{{"id", record.id},
                               {"product", product_row(products[i].value())},
                               {"previous_quantity", record.previous_quantity},
                               {"current_quantity", record.current_quantity},
                               {"difference", record.difference},
                               {"previous_text", stock_text(record.previous_quantity)},
                               {"current_text", stock_text(record.current_quantity)},
                               {"difference_text", stock_text(record.difference)},
                               {"notes", record.notes ? Json(*record.notes) : Json(nullptr)},
                               {"user", user_row(users, record.user_id)},
                               {"created_at", record.created_at ? Json(*record.created_at) : Json(nullptr)}});
      }
    }
  }
  Json counts = Json::array();
  bool count_shown = false;  // the selected count is in the list
  for (const auto& count : model::all_inventory_counts(db)) {
    const bool selected = selected_id && *selected_id == count.id;
    count_shown = count_shown || selected;
    counts.push_back(Json{{"id", count.id},
                          {"name", count.name ? Json(*count.name) : Json(nullptr)},
                          {"created_at", count.created_at ? Json(*count.created_at) : Json(nullptr)},
                          {"user", user_row(users, count.user_id)},
                          {"selected", selected}});
  }
  return core::render_template(req, "inventory/report.html",
                               Json{{"inventory_counts", counts},
                                    {"records", records},
                                    {"count_shown", count_shown},
                                    {"permissions", req.session.permissions()}});
}

}  // namespace pos::stock
