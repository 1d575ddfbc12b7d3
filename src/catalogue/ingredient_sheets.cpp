/*
 * Builds the ingredients import workbook and reads it back. The template has a header row, a
 * hidden list sheet holding the current supplier names, and list validations on the Supplier and
 * Unit columns. The import checks the upload and the columns, then walks the rows inside one
 * transaction. A row with an unknown supplier, or one whose other error is not a refusal, is
 * skipped with a notice. A FieldRefusal or a database error rolls back everything. Ingredients
 * matched by code are updated and get their stock replaced; the rest are inserted under the
 * Ingredients category.
 */
#include "catalogue/ingredient_sheets.hpp"

#include "access/gates.hpp"
#include "catalogue/input.hpp"
#include "catalogue/sheets.hpp"
#include "core/model/stock.hpp"
#include "platform/util/log.hpp"
#include "platform/util/utf8.hpp"

namespace pos::catalogue {

using http::Response;
using namespace sheets;

namespace {

// A failure in the import's answer shape: success false plus a message.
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

// An empty Unit cell leaves the unit unset rather than storing an empty string. Name is taken as
// the cell's text, with no required check here.
IngredientRow read_row(const xlsx::TableRow& row) {
  IngredientRow r;
  r.code = required_text(row, "Code");
  r.name = row["Name"].text();
  if (std::string unit = row["Unit"].text(); !unit.empty()) r.unit = std::move(unit);
  r.cost_price = required_number(row, "Cost Price", Figure::price);
  r.stock = required_number(row, "Initial Stock", Figure::stock);
  return r;
}

// A row the database would refuse ends the whole import, as the database's
// own refusal would; it is found here, so the answer names the row and field.
void check_storable(const IngredientRow& r, const std::optional<model::Product>& existing, const std::string& n) {
  static constexpr TextField code{"product", "code", "Code"}, name{"product", "name", "Name"},
      unit{"product", "unit", "Unit"};
  for (const auto& [text, field] : {std::pair{&r.code, code}, std::pair{&r.name, name}})
    if (auto refused = text_refusal(*text, field)) throw FieldRefusal("row " + n + ": " + *refused);
  if (r.unit)
    if (auto refused = text_refusal(*r.unit, unit)) throw FieldRefusal("row " + n + ": " + *refused);
  // Codes are unique over all products.
  if (existing && !existing->ingredient())
    throw FieldRefusal("row " + n + ": the code " + r.code + " belongs to a product that is not an ingredient");
}

}  // namespace

// Column indexes count from zero over the headers, so 5 is Supplier* and 2 is Unit.
std::string ingredients_template(const std::vector<std::string>& suppliers) {
  xlsx::Workbook book;
  auto& sheet = book.add_sheet("Ingredients Template");
  auto& lists = book.add_sheet(kListSheet);
  lists.hide();

  const std::vector<std::string> headers = {"Code", "Name", "Unit", "Cost Price", "Initial Stock", "Supplier*"};
  style_header_row(book, sheet, headers, HeaderFill::start_only);
  write_list_row(lists, 0, "Suppliers", suppliers);

  // Blank supplier cells are disallowed, and a value that is off the list raises an alert with
  // this title and text. This matches the import, which skips rows whose supplier it cannot find.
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

  // The filter spans the header row across all six header columns.
  sheet.set_autofilter(xlsx::Range{0, 0, 0, headers.size() - 1});
  return book.finish();
}

// Supplier names are read at request time, so the drop-down lists the suppliers as they are when
// downloaded. The no-cache headers keep a browser from reusing an older file.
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
        Json{{"success", false}, {"message", "Failed to generate ingredient template"}, {"error", core::answer_text(e)}},
        500);
  }
}

// Needs the product permission. Upload problems are answered 400 before any database work.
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
    // A read that exceeds the workbook limits answers 400; other read errors fall to the outer
    // handler and answer 500. Headers lose a trailing star, so the template's Supplier* column is
    // found as Supplier.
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

    // Made, if absent, before the row loop and inside the same transaction, so a rollback undoes
    // it too.
    const auto category = category_named_or_create(db, "Ingredients", "Default category for ingredients");

    long long processed = 0;
    std::vector<std::string> notices;
    // Caches supplier ids by name for the whole import, so each distinct name is queried once.
    ImportLookups names(db);
    for (const auto& row : table) {
      // The sheet's own row number, so every notice points at the row the user sees.
      const std::string n = std::to_string(row.sheet_row());
      try {
        const std::string supplier_text = row["Supplier"].text();
        const auto supplier = names.supplier_id(supplier_text);
        // An unknown supplier skips the row before its other cells are read, and the row is not
        // counted.
        if (!supplier) {
          notices.push_back("Supplier not found for row " + n + ": " + supplier_text);
          continue;
        }
        const IngredientRow r = read_row(row);
        // Code that is not valid UTF-8 is a FieldRefusal, so it ends the whole import instead of
        // skipping the row.
        if (!utf8_characters(r.code)) throw FieldRefusal("row " + n + ": Code is not valid UTF-8 text");
        auto existing = model::find_product_by_code(db, r.code);
        check_storable(r, existing, n);
        if (existing) {
          existing->name = r.name;
          existing->unit = r.unit;
          existing->cost_price = r.cost_price;
          existing->supplier_id = *supplier;
          model::update_product(db, *existing);
          // The sheet's stock replaces the stock on hand.
          model::replace_stock(db, existing->id, r.stock);
          notices.push_back("Updated existing ingredient: " + r.code);
        } else {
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
      } catch (const FieldRefusal&) {
        throw;
      } catch (const std::exception& e) {
        notices.push_back("Error in row " + n + ": " + e.what());
      }
    }
    // One commit for the whole sheet, after every row has been handled.
    db.commit();

    // processed counts inserted and updated rows; skipped rows appear only among the warnings.
    Json answer{{"success", true}, {"message", "Successfully processed " + std::to_string(processed) + " ingredients"}};
    if (!notices.empty()) answer["warnings"] = notices;
    return Response::json(answer, 200);
  } catch (const std::exception& e) {
    db.rollback();
    log_line("Error importing ingredients: ", e.what());
    return failure("Error importing ingredients: " + core::answer_text(e), 500);
  }
}

}  // namespace pos::catalogue
