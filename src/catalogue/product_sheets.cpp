/*
 * Builds the products template workbook and imports a filled one. The template's visible sheet has
 * nine product columns followed by five Ingredient/Quantity pairs. A hidden list sheet holds the
 * current category, supplier and ingredient names that feed the drop-down validations. The import
 * reads the first sheet and resolves names through a single ImportLookups for the whole file. Each
 * row is stored inside its own savepoint: a refused or failing row is rolled back alone and
 * reported as a warning, while earlier rows stay pending. A lost connection or an error outside
 * the loop rolls everything back. One commit ends the import if any row was stored.
 */
#include "catalogue/product_sheets.hpp"

#include "access/gates.hpp"
#include "catalogue/input.hpp"
#include "catalogue/sheets.hpp"
#include "platform/util/log.hpp"

namespace pos::catalogue {

using http::Response;
using namespace sheets;

namespace {

constexpr int kIngredientPairs = 5;
const std::string kInvalidEntry = "Invalid Input";
const std::string kInvalidEntryText = "Please select a value from the list";
const std::string kWrongFile = "The file format is incorrect. You must upload an Excel file.";

// Nineteen headers, indexes 0 to 18: pair k (1 to 5) takes columns 7+2k and 8+2k, so pair 1 is at
// 9 and 10.
std::vector<std::string> template_headers() {
  std::vector<std::string> headers = {"Code",          "Name",       "Category",      "Supplier", "Product Type",
                                      "Initial Stock", "Cost Price", "Selling Price", "Has Tax"};
  for (int k = 1; k <= kIngredientPairs; ++k) {
    headers.push_back("Ingredient " + std::to_string(k));
    headers.push_back("Quantity " + std::to_string(k));
  }
  return headers;
}

// Every list validation shows the same stop message when a value is not in its list.
xlsx::ListValidation list_of(std::vector<xlsx::Range> ranges, bool allow_blank) {
  xlsx::ListValidation v;
  v.ranges = std::move(ranges);
  v.allow_blank = allow_blank;
  v.error = {true, kInvalidEntry, kInvalidEntryText};
  return v;
}

// Every answer of the import is JSON with status 200.
Response failure(const std::string& message) {
  return Response::json(Json{{"success", false}, {"message", message}}, 200);
}

// Labelled with the English headers, so a refusal names the sheet column.
constexpr TextField kCodeColumn{"product", "code", "Code"};
constexpr TextField kNameColumn{"product", "name", "Name"};

std::string row_label(std::string_view prefix, std::size_t sheet_row) {
  return std::string(prefix) + std::to_string(sheet_row) + ": ";
}

// Stores one data row as a product; false when the row is refused (its
// notices are in `warnings`). Throws on a cell that does not convert or a
// write the database refuses; the caller undoes what the row wrote.
bool import_product_row(db::Session& db, ImportLookups& names, const xlsx::TableRow& row,
                        std::vector<std::string>& warnings) {
  const std::size_t n = row.sheet_row();
  // Both names are looked up before anything else, so a row with an unknown category or supplier
  // gets this warning whatever else is wrong with it.
  const auto category = names.category_id(row["Category"].text());
  const auto supplier = names.supplier_id(row["Supplier"].text());
  if (!category || !supplier) {
    warnings.push_back(row_label("صف ", n) + "Category or resource not found");
    return false;
  }
  const std::string code = required_text(row, "Code");
  // A check_text refusal throws. The caller turns it into a row warning and rolls back the row's
  // savepoint.
  check_text(code, kCodeColumn);
  check_text(row["Name"].text(), kNameColumn);
  // Earlier rows of the same file are pending in this session, so a code repeated within the sheet
  // is also reported as already existing.
  if (model::find_product_by_code(db, code)) {
    warnings.push_back(row_label("row ", n) + "The code already exists");
    return false;
  }
  const auto type = product_type_of(row["Product Type"].text());
  if (!type) {
    warnings.push_back(row_label("row ", n) + "Invalid product type. Must be Simple Product or Composite Product");
    return false;
  }

  model::NewProduct product;
  product.code = code;
  product.name = row["Name"].text();
  product.category_id = *category;
  product.supplier_id = *supplier;
  product.product_type = *type;
  // An empty stock cell is no stock, as a sheet without the column is.
  product.stock_quantity = optional_number(row, "Initial Stock", Figure::stock).value_or(0);
  product.cost_price = required_number(row, "Cost Price", Figure::price);
  product.selling_price = required_number(row, "Selling Price", Figure::price);
  product.has_tax = has_tax_of(row["Has Tax"].text());
  product.is_ingredient = false;
  product.unit = *type == "kit" ? "Kit" : "Each";
  // The product is inserted before its recipe lines. If the row is refused later, the caller's
  // rollback to the savepoint removes the product and any lines.
  const long long id = model::insert_product(db, product);
  if (*type != "kit") return true;

  int lines = 0;
  for (int k = 1; k <= kIngredientPairs; ++k) {
    const std::string ingredient_column = "Ingredient " + std::to_string(k);
    const std::string quantity_column = "Quantity " + std::to_string(k);
    const xlsx::Cell& name = row[ingredient_column];
    // A pair with either cell blank is skipped without a warning.
    if (blank(name) || blank(row[quantity_column])) continue;
    const auto ingredient = names.ingredient_id(name.text());
    // An unknown ingredient only warns; the kit is still stored if another pair gives a line.
    if (!ingredient) {
      warnings.push_back(row_label("row ", n) + "component " + name.text() + " does not exist");
      continue;
    }
    // A bad quantity throws and fails the whole row, not just this pair.
    model::insert_recipe_line(db, id, *ingredient, required_number(row, quantity_column, Figure::per_unit));
    ++lines;
  }
  // Example: a kit whose five pairs are all blank or all unknown ends with 0 lines and is refused,
  // and its product insert is undone.
  if (lines == 0) {
    warnings.push_back(row_label("row ", n) + "Composite product must contain at least one component");
    return false;
  }
  return true;
}

}  // namespace

// "  Composite Product " gives "kit". ascii_lower changes only ASCII letters, and anything other
// than the two template choices gives nullopt.
std::optional<std::string> product_type_of(std::string_view cell_text) {
  const std::string type = ascii_lower(strip(cell_text));
  if (type == "simple product") return "each";
  if (type == "composite product") return "kit";
  return std::nullopt;
}

// Only "yes", in any ASCII letter case, counts as taxed; "Tax included" and a blank cell give
// false.
bool has_tax_of(std::string_view cell_text) { return ascii_lower(cell_text) == "yes"; }

std::string products_template(const std::vector<std::string>& categories, const std::vector<std::string>& suppliers,
                              const std::vector<std::string>& ingredients) {
  xlsx::Workbook book;
  auto& sheet = book.add_sheet("Products Template");
  const auto headers = template_headers();

  // Each validation below takes its source from the list row written here for it.
  auto& lists = book.add_sheet(kListSheet);
  lists.hide();
  write_list_row(lists, 0, "Categories", categories);
  write_list_row(lists, 1, "Suppliers", suppliers);
  write_list_row(lists, 2, "Ingredients", ingredients);

  // Column indexes follow template_headers: Category is 2, Supplier 3, Product Type 4 and Has Tax
  // 8.
  auto category = list_of({data_column(2)}, false);
  category.source = list_source(1, categories.size());
  auto supplier = list_of({data_column(3)}, false);
  supplier.source = list_source(2, suppliers.size());
  auto type = list_of({data_column(4)}, false);
  type.values = {"Simple Product", "Composite Product"};
  auto tax = list_of({data_column(8)}, true);
  tax.values = {"Yes", "Tax included"};
  // Columns J, L, N, P and R: the ingredient of each pair.
  std::vector<xlsx::Range> ingredient_columns;
  for (int k = 0; k < kIngredientPairs; ++k) ingredient_columns.push_back(data_column(9 + 2 * k));
  auto ingredient = list_of(std::move(ingredient_columns), true);
  ingredient.source = list_source(3, ingredients.size());
  for (const auto* v : {&category, &supplier, &type, &tax, &ingredient}) sheet.add_validation(*v);

  style_header_row(book, sheet, headers, HeaderFill::start_and_end);
  // The filter spans the header row across all nineteen columns.
  sheet.set_autofilter(xlsx::Range{0, 0, 0, headers.size() - 1});
  return book.finish();
}

Response download_template(http::Request& req) {
  try {
    db::Session& db = *req.db;
    std::vector<std::string> categories, suppliers, ingredients;
    for (const auto& c : model::all_categories(db)) categories.push_back(c.name);
    for (const auto& s : model::all_suppliers(db)) suppliers.push_back(s.name);
    for (const auto& p : model::all_products(db))
      if (p.ingredient()) ingredients.push_back(p.name);
    Response res = send_workbook(products_template(categories, suppliers, ingredients), "Products_template.xlsx");
    // Tells the client not to cache the file, since each download rebuilds the lists from the
    // current names.
    res.headers.set("Cache-Control", "no-store, no-cache, must-revalidate, post-check=0, pre-check=0");
    res.headers.set("Pragma", "no-cache");
    res.headers.set("Expires", "0");
    return res;
  } catch (const std::exception& e) {
    log_line("FATAL ERROR in template generation: ", e.what());
    return Response::json(Json{{"success", false},
                               {"message", "Failed to generate template. Please contact support."},
                               {"error", core::answer_text(e)}},
                          500);
  }
}

Response import_products(http::Request& req) {
  if (!access::may_manage_products(req)) return access::access_denied_json();
  const Upload upload = check_xlsx_upload(req);
  switch (upload.problem) {
    case UploadProblem::no_file:
      return failure("No file uploaded");
    case UploadProblem::no_name:
      return failure("No file selected");
    case UploadProblem::not_xlsx:
      return failure(kWrongFile);
    case UploadProblem::none:
      break;
  }

  db::Session& db = *req.db;
  try {
    std::optional<xlsx::Table> read;
    try {
      // No star stripping here; the products template's headers carry no stars.
      read.emplace(xlsx::read_first_sheet(upload.file->data));
    } catch (const xlsx::LimitError& e) {
      return failure(e.what());
    }
    const xlsx::Table& table = *read;
    // Initial Stock, Has Tax and the ingredient pairs are not required columns.
    const auto missing = missing_columns(
        table, {"Code", "Name", "Category", "Supplier", "Product Type", "Cost Price", "Selling Price"});
    if (!missing.empty()) return failure("The following columns are missing: " + join(missing, ", "));

    // Each row is undone alone when it is refused or fails; the rows before
    // it stay pending.
    const std::string mark = "import_product_row";
    long long imported = 0;
    std::vector<std::string> warnings;
    ImportLookups names(db);
    for (const auto& row : table) {
      // The same savepoint name is used for every row; it is released at the end of each pass, so
      // rows never nest.
      db.savepoint(mark);
      bool stored = false;
      try {
        stored = import_product_row(db, names, row, warnings);
      } catch (const db::Error& e) {
        // Only a lost connection escapes, to the outer rollback. Any other database error costs
        // just this row, as a warning.
        if (e.connection_lost()) throw;
        log_line("Error importing product row: ", e.what());
        warnings.push_back(row_label("صف ", row.sheet_row()) + core::answer_text(e));
      } catch (const std::exception& e) {
        warnings.push_back(row_label("صف ", row.sheet_row()) + e.what());
      }
      if (stored) {
        ++imported;
      } else {
        // Undoes the row's product and recipe lines. The ImportLookups answers stay valid because
        // no row creates a category, supplier or ingredient.
        db.rollback_to(mark);
      }
      db.release_savepoint(mark);
    }
    if (imported > 0) db.commit();

    Json answer{{"success", true}, {"message", std::to_string(imported) + " product imported successfully"}};
    if (!warnings.empty()) answer["warnings"] = warnings;
    return Response::json(answer, 200);
  } catch (const std::exception& e) {
    db.rollback();
    log_line("Error importing products: ", e.what());
    return failure("An error occurred while importing products: " + core::answer_text(e));
  }
}

}  // namespace pos::catalogue
