#include "catalogue/ingredient_sheets.hpp"

#include "access/gates.hpp"
#include "catalogue/input.hpp"
#include "catalogue/sheets.hpp"
#include "core/model/stock.hpp"
#include "platform/util/log.hpp"

namespace pos::catalogue {

using http::Response;
using namespace sheets;

namespace {

Response failure(const std::string& message, int status) {
  return Response::json(Json{{"success", false}, {"message", message}}, status);
}

// One row's cells, all converted before anything is written, so a row that
// fails leaves its ingredient as it was.
struct IngredientRow {
  std::string code;
  std::string name;
  std::optional<std::string> unit;
  double cost_price = 0;
  double stock = 0;
};

IngredientRow read_row(const xlsx::TableRow& row) {
  IngredientRow r;
  r.code = required_text(row, "Code");
  r.name = row["Name"].text();
  if (std::string unit = row["Unit"].text(); !unit.empty()) r.unit = std::move(unit);
  r.cost_price = required_number(row, "Cost Price", Figure::amount);
  r.stock = required_number(row, "Initial Stock", Figure::quantity);
  return r;
}

}  // namespace

std::string ingredients_template(const std::vector<std::string>& suppliers) {
  xlsx::Workbook book;
  auto& sheet = book.add_sheet("Ingredients Template");
  auto& lists = book.add_sheet(kListSheet);
  lists.hide();

  const std::vector<std::string> headers = {"Code", "Name", "Unit", "Cost Price", "Initial Stock", "Supplier*"};
  style_header_row(book, sheet, headers, HeaderFill::start_only);
  write_list_row(lists, 0, "Suppliers", suppliers);

  xlsx::ListValidation supplier;
  supplier.ranges = {data_column(5)};
  supplier.source = list_source(1, suppliers.size());
  supplier.allow_blank = false;
  supplier.error = {true, "Invalid Input", "Please select a supplier from the list"};
  sheet.add_validation(supplier);

  // The unit list only suggests: a unit typed by hand raises no alert.
  xlsx::ListValidation unit;
  unit.ranges = {data_column(2)};
  unit.values = {"Each", "Kg", "Gram", "Milliliter"};
  unit.allow_blank = false;
  unit.error = {false, "", ""};
  sheet.add_validation(unit);

  sheet.set_autofilter(xlsx::Range{0, 0, 0, headers.size() - 1});
  return book.finish();
}

Response download_ingredient_template(http::Request& req) {
  try {
    std::vector<std::string> suppliers;
    for (const auto& s : model::all_suppliers(*req.db)) suppliers.push_back(s.name);
    Response res = send_workbook(ingredients_template(suppliers), "ingredients_template.xlsx");
    res.headers.set("Cache-Control", "no-store, no-cache, must-revalidate");
    res.headers.set("Pragma", "no-cache");
    return res;
  } catch (const std::exception& e) {
    log_line("ERROR in ingredient template: ", e.what());
    return Response::json(
        Json{{"success", false}, {"message", "Failed to generate ingredient template"}, {"error", e.what()}}, 500);
  }
}

Response import_ingredients(http::Request& req) {
  if (!access::may_manage_products(req)) return access::access_denied_json();
  const Upload upload = check_xlsx_upload(req);
  switch (upload.problem) {
    case UploadProblem::no_file:
      return failure("No file uploaded", 400);
    case UploadProblem::no_name:
      return failure("No file selected", 400);
    case UploadProblem::not_xlsx:
      return failure("Please upload an Excel file (.xlsx)", 400);
    case UploadProblem::none:
      break;
  }

  db::Session& db = *req.db;
  try {
    std::optional<xlsx::Table> read;
    try {
      read.emplace(xlsx::read_first_sheet(upload.file->data), without_trailing_star);
    } catch (const xlsx::LimitError& e) {
      return failure(e.what(), 400);
    }
    const xlsx::Table& table = *read;
    const auto missing =
        missing_columns(table, {"Code", "Name", "Unit", "Cost Price", "Initial Stock", "Supplier"});
    if (!missing.empty()) return failure("Missing required columns: " + join(missing, ", "), 400);

    const auto category = category_named_or_create(db, "Ingredients", "Default category for ingredients");

    long long processed = 0;
    std::vector<std::string> notices;
    ImportLookups names(db);
    for (const auto& row : table) {
      const std::string n = std::to_string(row.sheet_row());
      try {
        const std::string supplier_text = row["Supplier"].text();
        const auto supplier = names.supplier_id(supplier_text);
        if (!supplier) {
          notices.push_back("Supplier not found for row " + n + ": " + supplier_text);
          continue;
        }
        const IngredientRow r = read_row(row);
        auto existing = model::find_product_by_code(db, r.code);
        if (existing && existing->ingredient()) {
          existing->name = r.name;
          existing->unit = r.unit;
          existing->cost_price = r.cost_price;
          existing->supplier_id = *supplier;
          model::update_product(db, *existing);
          // The sheet's stock replaces the stock on hand.
          model::replace_stock(db, existing->id, r.stock);
          notices.push_back("Updated existing ingredient: " + r.code);
        } else {
          // A code that a product which is no ingredient holds is refused by
          // the database, which ends the whole import.
          model::NewProduct ingredient;
          ingredient.code = r.code;
          ingredient.name = r.name;
          ingredient.unit = r.unit;
          ingredient.cost_price = r.cost_price;
          ingredient.selling_price = 0;
          ingredient.stock_quantity = r.stock;
          ingredient.is_ingredient = true;
          ingredient.category_id = category.row.id;
          ingredient.supplier_id = *supplier;
          ingredient.product_type = "each";
          model::insert_product(db, ingredient);
        }
        ++processed;
      } catch (const db::Error&) {
        throw;
      } catch (const std::exception& e) {
        notices.push_back("Error in row " + n + ": " + e.what());
      }
    }
    db.commit();

    Json answer{{"success", true}, {"message", "Successfully processed " + std::to_string(processed) + " ingredients"}};
    if (!notices.empty()) answer["warnings"] = notices;
    return Response::json(answer, 200);
  } catch (const std::exception& e) {
    db.rollback();
    return failure(std::string("Error importing ingredients: ") + e.what(), 500);
  }
}

}  // namespace pos::catalogue
