/*
 * HTTP handlers that add, read, edit, delete and search the single preparation method of a kit
 * product, and split a method's text into steps. Each writing handler first checks
 * may_manage_products, then works in the request's db session. It commits only after its write
 * succeeds and rolls back on any exception. A BodyRefusal is answered with status 400 and its own
 * text; any other exception is logged and answered with status 500. The two reading handlers, get
 * and search, apply no access gate.
 */
#include "catalogue/preparation.hpp"

#include <cstdint>
#include <limits>

#include "access/gates.hpp"
#include "catalogue/input.hpp"
#include "platform/util/log.hpp"

namespace pos::catalogue {

using http::Response;

namespace {

Response failure(const std::string& message, int status) {
  return Response::json(Json{{"success", false}, {"message", message}}, status);
}

Response success(const std::string& message) { return Response::json(Json{{"success", true}, {"message", message}}); }

// prep_time is a 32-bit column: a larger number is refused, never cut down.
long long parse_prep_time(std::string_view text) {
  // The bounds are INT32_MIN..INT32_MAX: "2147483647" passes and "2147483648" is refused.
  return parse_whole_number(text, std::numeric_limits<std::int32_t>::min(), std::numeric_limits<std::int32_t>::max());
}

// The add's required-field tests and the edit's keep-the-stored-value rule both rely on this test.
bool empty_field(const http::MultiMap& form, std::string_view name) { return form.get_or(name).empty(); }

// Named as the page labels them.
constexpr TextField kMethodField{"preparation_methods", "preparation_method", "خطوات التحضير", Wording::arabic};
constexpr TextField kNotesField{"preparation_methods", "notes", "ملاحظات", Wording::arabic};

}  // namespace

// Splits on '\n' only; strip removes a trailing '\r'. Example: "Mix\r\n\n  Bake " gives {"Mix",
// "Bake"}.
std::vector<std::string> preparation_steps(std::string_view text) {
  std::vector<std::string> steps;
  while (true) {
    std::size_t eol = text.find('\n');
    // With no '\n' left, substr(0, npos) takes the rest of the text, so the last line is kept even
    // without a final line break.
    std::string step = strip(text.substr(0, eol));
    if (!step.empty()) steps.push_back(std::move(step));
    if (eol == std::string_view::npos) break;
    // Skips past the '\n' just found, so the next pass starts on the following line.
    text.remove_prefix(eol + 1);
  }
  return steps;
}

Response products_management_add_preparation(http::Request& req) {
  if (!access::may_manage_products(req)) return access::access_denied_json();
  db::Session& db = *req.db;
  try {
    const auto& form = form_body(req);
    std::optional<model::Product> product;
    // try_parse avoids a throw here: an id that does not parse leaves product empty, and the kit
    // check below refuses it.
    if (auto id = try_parse_whole_number(form.get_or("product_id"))) product = model::find_product(db, *id);
    // The type must be exactly "kit". A null product_type also fails, so an unknown id, a missing
    // product and a non-kit product all get the same 400.
    if (!product || product->product_type != std::optional<std::string>("kit"))
      return failure("يجب اختيار منتج من نوع كيت", 400);
    // Required fields are tested only after the product, so a wrong product is reported first.
    if (empty_field(form, "preparation_method") || empty_field(form, "prep_time"))
      return failure("جميع الحقول المطلوبة مطلوبة", 400);
    // A product holds at most one method: if it already has one, the add is refused before
    // anything is written.
    if (model::preparation_method_of(db, product->id)) return failure("يوجد طريقة تحضير مسجلة لهذا المنتج بالفعل", 400);

    model::NewPreparationMethod method;
    method.product_id = product->id;
    method.preparation_method = form.get_or("preparation_method");
    // A refusal thrown by check_text is caught below, where the session is rolled back before the
    // 400 answer.
    check_text(method.preparation_method, kMethodField);
    method.prep_time = parse_prep_time(form.get_or("prep_time"));
    // Notes are always set, so a form that does not post them stores an empty text, not an absent
    // one.
    method.notes = form.get_or("notes");
    check_text(*method.notes, kNotesField);
    model::insert_preparation_method(db, method);
    db.commit();
    return success("تمت إضافة طريقة التحضير بنجاح");
  } catch (const BodyRefusal& e) {
    db.rollback();
    return failure(e.what(), 400);
  } catch (const std::exception& e) {
    db.rollback();
    log_line("Error adding preparation method: ", e.what());
    return failure(core::answer_text(e), 500);
  }
}

// No access gate here. A method whose product is no longer found still answers, with an empty
// product_name.
Response get_preparation_method(http::Request& req) {
  db::Session& db = *req.db;
  try {
    auto method = model::find_preparation_method(db, req.param_int("id"));
    if (!method) return failure("Preparation method not found", 404);
    auto product = model::find_product(db, method->product_id);
    return Response::json(Json{{"id", method->id},
                               {"product_id", method->product_id},
                               {"product_name", product ? product->name : ""},
                               {"preparation_method", method->preparation_method},
                               {"prep_time", method->prep_time},
                               {"notes", method->notes.value_or("")}});
  } catch (const std::exception& e) {
    log_line("Error getting preparation method: ", e.what());
    return failure(core::answer_text(e), 500);
  }
}

Response edit_preparation_method(http::Request& req) {
  if (!access::may_manage_products(req)) return access::access_denied_json();
  db::Session& db = *req.db;
  try {
    auto method = model::find_preparation_method(db, req.param_int("id"));
    if (!method) return failure("Preparation method not found", 404);
    const auto& form = form_body(req);
    // Empty fields keep the stored value; notes are replaced whenever posted.
    if (!empty_field(form, "product_id")) {
      // Throws if the text does not parse, and the handler answers with that error. Unlike the
      // add, the product need not be a kit.
      method->product_id = parse_whole_number(form.get_or("product_id"));
      // Any product will do, but one that exists: the reference's own refusal
      // would name the database.
      if (!model::find_product(db, method->product_id))
        throw FieldRefusal("product_id: لا يوجد منتج بالرقم " + std::to_string(method->product_id));
    }
    if (!empty_field(form, "preparation_method")) {
      method->preparation_method = form.get_or("preparation_method");
      check_text(method->preparation_method, kMethodField);
    }
    if (!empty_field(form, "prep_time")) method->prep_time = parse_prep_time(form.get_or("prep_time"));
    // form.get tells an absent field from a posted one, so posting an empty notes field clears the
    // stored notes to "".
    if (auto notes = form.get("notes")) {
      method->notes = *notes;
      // The value is assigned before the check, but a refusal throws before
      // update_preparation_method runs, so nothing is stored.
      check_text(*notes, kNotesField);
    }
    // Writes every field of the method in one update, changed or not.
    model::update_preparation_method(db, *method);
    db.commit();
    return success("تم تحديث طريقة التحضير بنجاح");
  } catch (const BodyRefusal& e) {
    db.rollback();
    return failure(e.what(), 400);
  } catch (const std::exception& e) {
    db.rollback();
    log_line("Error updating preparation method: ", e.what());
    return failure(core::answer_text(e), 500);
  }
}

Response delete_preparation_method(http::Request& req) {
  if (!access::may_manage_products(req)) return access::access_denied_json();
  db::Session& db = *req.db;
  try {
    auto method = model::find_preparation_method(db, req.param_int("id"));
    // An unknown id answers 404 before anything is deleted or committed.
    if (!method) return failure("Preparation method not found", 404);
    model::delete_preparation_method(db, method->id);
    db.commit();
    return success("تم حذف طريقة التحضير بنجاح");
  } catch (const std::exception& e) {
    db.rollback();
    log_line("Error deleting preparation method: ", e.what());
    return failure(core::answer_text(e), 500);
  }
}

Response search_recipe(http::Request& req) {
  db::Session& db = *req.db;
  try {
    const std::string term = req.param("search_term");
    // The term is bound as a value; its own '%' and '_' still act as wildcards.
    auto product = model::find_product_name_like(db, term);
    // The search term is echoed inside the 404 message.
    if (!product) return Response::json(Json{{"error", "لم يتم العثور على منتج باسم \"" + term + "\""}}, 404);
    // Only the first match is tried, even when a later one has a method.
    auto method = model::preparation_method_of(db, product->id);
    if (!method)
      return Response::json(Json{{"error", "لم يتم العثور على طريقة تحضير لـ \"" + product->name + "\""}}, 404);
    return Response::json(
        Json{{"name", product->name}, {"preparation_steps", preparation_steps(method->preparation_method)}});
  } catch (const std::exception& e) {
    // Search errors use an "error" key, not the success/message shape of the other handlers.
    log_line("خطأ في البحث: ", e.what());
    return Response::json(Json{{"error", "خطأ في الخادم: " + core::answer_text(e)}}, 500);
  }
}

}  // namespace pos::catalogue
