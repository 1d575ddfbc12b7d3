/*
 * Builds the preparation-methods spreadsheet template and imports a filled one. The template lists
 * the code and name of each kit product that is not an ingredient, and puts a whole-number
 * validation on the time column. The import reads the first sheet and requires four columns. For
 * each row it finds the kit by code, skips a kit that already has a method, and inserts the row's
 * method. Ordinary row problems become warnings and the row is skipped. A database error, a time
 * beyond its column, or a text its column cannot hold aborts the whole import and rolls back every
 * row.
 */
#include "catalogue/preparation_sheets.hpp"

#include <cmath>
#include <cstdint>
#include <limits>

#include "access/gates.hpp"
#include "catalogue/sheets.hpp"
#include "core/model/catalogue.hpp"
#include "platform/util/log.hpp"
#include "shared/text_fields.hpp"

namespace pos::catalogue {

using http::Response;
using namespace sheets;

namespace {

// The header without its star: the import reads with without_trailing_star, so the template's
// "Preparation Time (Minutes)*" answers to this name.
constexpr const char* kTimeColumn = "Preparation Time (Minutes)";

// Refusals from this import answer status 400 with only an "error" key.
Response refusal(const std::string& error) { return Response::json(Json{{"error", error}}, 400); }

constexpr TextField kMethodColumn{"preparation_methods", "preparation_method", "Preparation Method", Wording::arabic};
constexpr TextField kNotesColumn{"preparation_methods", "notes", "Notes", Wording::arabic};

}  // namespace

long long prep_minutes(const xlsx::Cell& cell) {
  if (blank(cell)) throw std::invalid_argument(std::string(kTimeColumn) + ": empty cell");
  double value = 0;
  try {
    // When number() yields no value the time is taken as 0; a cell that is not blank but holds no
    // number throws NotANumber, which is reported under the column's name.
    value = cell.number().value_or(0);
  } catch (const xlsx::NotANumber& e) {
    throw std::invalid_argument(std::string(kTimeColumn) + ": " + e.what());
  }
  // NaN must be refused here: every comparison with NaN is false, so it would slip through the
  // range test below.
  if (std::isnan(value)) throw std::invalid_argument(std::string(kTimeColumn) + ": not a number");
  // Truncation comes before the range test: 12.9 gives 12, -3.7 gives -3, and 2147483647.5 gives
  // 2147483647, which fits.
  const double minutes = std::trunc(value);
  if (minutes < std::numeric_limits<std::int32_t>::min() || minutes > std::numeric_limits<std::int32_t>::max())
    throw TimeOutOfRange(std::string(kTimeColumn) + ": out of range: " + cell.text());
  return static_cast<long long>(minutes);
}

std::string preparation_template(const std::vector<KitLine>& kits) {
  xlsx::Workbook book;
  auto& sheet = book.add_sheet("Preparation Methods Template");
  style_header_row(book, sheet,
                   {"Product Code*", "Product Name*", "Preparation Method*", "Preparation Time (Minutes)*", "Notes"},
                   HeaderFill::start_and_end);
  // Data starts on row 1 because row 0 holds the header.
  for (std::size_t i = 0; i < kits.size(); ++i) {
    sheet.write_text(i + 1, 0, kits[i].code);
    sheet.write_text(i + 1, 1, kits[i].name);
  }
  // The kit rows and the one under the last of them.
  xlsx::WholeNumberValidation time;
  // Column 3 is the time column; with 2 kits this range covers rows 1 to 3.
  time.ranges = {xlsx::Range{1, 3, kits.size() + 1, 3}};
  time.comparison = xlsx::Comparison::greater_than;
  time.limit = 0;
  time.allow_blank = false;
  time.error = {true, "خطأ في الوقت", "يجب أن يكون وقت التحضير أكبر من صفر"};
  sheet.add_validation(time);
  return book.finish();
}

Response download_preparation_template(http::Request& req) {
  try {
    std::vector<KitLine> kits;
    for (const auto& p : model::all_products(*req.db))
      if (!p.ingredient() && kit_type(p.product_type)) kits.push_back({p.code, p.name});
    // No access gate applies to the download; ingredients are left out even when their type is a
    // kit type.
    return send_workbook(preparation_template(kits), "preparation_methods_template.xlsx");
  } catch (const std::exception& e) {
    log_line("Error generating preparation template: ", e.what());
    return Response::json(
        Json{{"success", false}, {"message", "فشل في إنشاء القالب"}, {"error", core::answer_text(e)}}, 500);
  }
}

Response import_preparation_methods(http::Request& req) {
  if (!access::may_manage_products(req)) return access::access_denied_json();
  // The upload is checked before the database is touched, so a refused file writes nothing.
  const Upload upload = check_xlsx_upload(req);
  switch (upload.problem) {
    case UploadProblem::no_file:
      return refusal("لم يتم رفع ملف");
    case UploadProblem::no_name:
      return refusal("لم يتم اختيار ملف");
    case UploadProblem::not_xlsx:
      return refusal("يجب رفع ملف Excel (.xlsx)");
    case UploadProblem::none:
      break;
  }

  db::Session& db = *req.db;
  try {
    std::optional<xlsx::Table> read;
    try {
      // Only a busy reader and a size limit become 400 answers here; any other read failure
      // reaches the outer catch and is answered 500.
      read.emplace(xlsx::read_first_sheet(upload.file->data), without_trailing_star);
    } catch (const xlsx::ReadBusy&) {
      return refusal("تجري الآن قراءة ملفات أخرى، حاول مرة أخرى بعد قليل");
    } catch (const xlsx::LimitError& e) {
      return refusal("الملف أكبر من المسموح به: " + std::string(e.what()));
    }
    const xlsx::Table& table = *read;
    const auto missing =
        missing_columns(table, {"Product Code", "Product Name", "Preparation Method", kTimeColumn});
    if (!missing.empty()) return refusal("الأعمدة التالية مفقودة: " + join(missing, ", "));
    // Notes is the one optional column; a sheet without it stores no notes.
    const bool has_notes = table.has_column("Notes");

    long long added = 0;
    std::vector<std::string> notices;
    for (const auto& row : table) {
      const std::string label = "صف " + std::to_string(row.sheet_row()) + ": ";
      try {
        const auto kit = model::find_product_by_code(db, row["Product Code"].text());
        if (!kit || !kit_type(kit->product_type)) {
          notices.push_back(label + "المنتج غير موجود أو ليس من نوع kit");
          continue;
        }
        // The lookup runs in the same session as earlier inserts, so a kit listed twice in one
        // sheet gets this warning on its second row.
        if (model::preparation_method_of(db, kit->id)) {
          notices.push_back(label + "يوجد طريقة تحضير مسجلة لهذا المنتج");
          continue;
        }
        model::NewPreparationMethod method;
        method.product_id = kit->id;
        method.preparation_method = required_text(row, "Preparation Method");
        method.prep_time = prep_minutes(row[kTimeColumn]);
        // Blank or missing notes stay absent, unlike the form add, which stores an empty text.
        if (has_notes && !blank(row["Notes"])) method.notes = row["Notes"].text();
        // A text its column cannot hold ends the import, as a time beyond its
        // column does.
        if (auto refused = text_refusal(method.preparation_method, kMethodColumn))
          throw FieldRefusal(label + *refused);
        if (auto refused = method.notes ? text_refusal(*method.notes, kNotesColumn) : std::nullopt)
          throw FieldRefusal(label + *refused);
        model::insert_preparation_method(db, method);
        ++added;
      } catch (const db::Error&) {
        throw;
      } catch (const TimeOutOfRange&) {
        throw;
      } catch (const FieldRefusal&) {
        throw;
      } catch (const std::exception& e) {
        notices.push_back(label + e.what());
      }
    }
    // With no row added, nothing is pending, so there is nothing to commit.
    if (added > 0) db.commit();

    Json answer{{"success", true}, {"message", "تم استيراد " + std::to_string(added) + " طريقة تحضير بنجاح"}};
    // The warnings key appears only when some row was skipped.
    if (!notices.empty()) answer["warnings"] = notices;
    return Response::json(answer, 200);
  } catch (const std::exception& e) {
    db.rollback();
    log_line("Error importing preparation methods: ", e.what());
    return Response::json(
        Json{{"success", false}, {"message", "حدث خطأ أثناء الاستيراد: " + core::answer_text(e)}}, 500);
  }
}

}  // namespace pos::catalogue
