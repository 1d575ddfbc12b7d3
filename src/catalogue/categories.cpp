/*
 * HTTP handlers that add, delete, read and edit catalogue categories through the request's
 * database session. Each writer checks the category permission first. It then reads the form or
 * the row, commits on success and rolls back when an exception escapes. The add handler answers in
 * JSON; the others answer in plain text, or with an empty 204 on success. Refused input gets 400,
 * an unknown id 404 and other failures 500.
 */
#include "catalogue/categories.hpp"

#include "access/gates.hpp"
#include "catalogue/input.hpp"
#include "platform/util/log.hpp"

namespace pos::catalogue {

using http::Response;

// Needs a name; a missing description stays absent rather than becoming an empty string. A
// BodyRefusal from reading or checking the form becomes a 400 carrying its own message; other
// exceptions are logged and answered 500 with the text core::answer_text gives.
Response products_management_add_category(http::Request& req) {
  if (!access::may_manage_categories(req)) return access::access_denied_json();
  db::Session& db = *req.db;
  try {
    const auto& form = form_body(req);
    model::NewCategory category{required_field(form, "name"), form.get_or("description")};
    check_text(category.name, fields::category_name);
    check_text(*category.description, fields::category_description);
    // Names compare under the column's collation, so "drinks" matches "Drinks".
    if (model::find_category_by_name(db, category.name))
      return Response::json(Json{{"success", false}, {"message", "Category with this name already exists"}}, 400);
    model::insert_category(db, category);
    db.commit();
    return Response::json(Json{{"success", true}, {"message", "Category added successfully"}});
  } catch (const BodyRefusal& e) {
    db.rollback();
    return Response::json(Json{{"success", false}, {"message", e.what()}}, 400);
  } catch (const std::exception& e) {
    log_line("Error adding category: ", e.what());
    db.rollback();
    return Response::json(Json{{"success", false}, {"message", core::answer_text(e)}}, 500);
  }
}

// Refuses while any product still belongs to the category, so a delete never leaves products filed
// under a missing row. The lookups sit before the try; only the delete and commit are guarded.
Response products_management_delete_category(http::Request& req) {
  if (!access::may_manage_categories(req)) return access::access_denied_text();
  db::Session& db = *req.db;
  auto category = model::find_category(db, req.param_int("category_id"));
  if (!category) return Response::text("Category not found", 404);
  if (!model::products_of_category(db, category->id).empty())
    return Response::text("Cannot delete category that has products", 400);
  try {
    model::delete_category(db, category->id);
    db.commit();
  } catch (const std::exception& e) {
    log_line("Error deleting category: ", e.what());
    db.rollback();
    return Response::text("Error deleting category", 500);
  }
  return Response::empty(204);
}

Response get_category_details(http::Request& req) {
  try {
    auto category = model::find_category(*req.db, req.param_int("category_id"));
    if (!category) return Response::text("Category not found", 404);
    return Response::json(Json{{"id", category->id},
                               {"name", category->name},
                               {"description", category->description ? Json(*category->description) : Json()}});
  } catch (const std::exception& e) {
    log_line("Error getting category details: ", e.what());
    return Response::text("Error loading category details", 500);
  }
}

// Both name and description must be posted. A missing one throws BodyRefusal and answers 400; a
// text check that fails throws FieldRefusal and answers 500 with its message. The row changes only
// in memory until update_category, so a refusal part-way writes nothing.
Response edit_category(http::Request& req) {
  if (!access::may_manage_categories(req)) return access::access_denied_text();
  db::Session& db = *req.db;
  try {
    auto category = model::find_category(db, req.param_int("category_id"));
    if (!category) return Response::text("Category not found", 404);
    const auto& form = form_body(req);
    category->name = posted_text(form, "name", fields::category_name);
    category->description = posted_text(form, "description", fields::category_description);
    model::update_category(db, *category);
    db.commit();
    return Response::empty(204);
  } catch (const BodyRefusal& e) {
    db.rollback();
    return Response::text(std::string("Error updating category: ") + e.what(), 400);
  } catch (const FieldRefusal& e) {
    log_line("Error updating category: ", e.what());
    db.rollback();
    return Response::text(std::string("Error updating category: ") + e.what(), 500);
  } catch (const std::exception& e) {
    log_line("Error updating category: ", e.what());
    db.rollback();
    return Response::text("Error updating category", 500);
  }
}

}  // namespace pos::catalogue
