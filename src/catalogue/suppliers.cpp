/*
 * Adds and deletes suppliers from the catalogue hub. Both requests are gated by the supplier
 * permission and work on the request's database session, committing after the write and rolling
 * back when it throws.
 */
#include "catalogue/suppliers.hpp"

#include "access/gates.hpp"
#include "catalogue/input.hpp"
#include "platform/util/log.hpp"

namespace pos::catalogue {

using http::Response;

Response products_management_add_supplier(http::Request& req) {
  if (!access::may_manage_suppliers(req)) return access::access_denied_json();
  db::Session& db = *req.db;
  try {
    const auto& form = form_body(req);
    // The name is required. The posted phone and email are checked by check_text like the name
    // before the insert.
    model::NewSupplier supplier{required_field(form, "name"), form.get_or("phone"), form.get_or("email")};
    check_text(supplier.name, fields::supplier_name);
    check_text(*supplier.phone, fields::supplier_phone);
    check_text(*supplier.email, fields::supplier_email);
    model::insert_supplier(db, supplier);
    db.commit();
    return Response::json(Json{{"success", true}, {"message", "Supplier added successfully"}});
  } catch (const BodyRefusal& e) {
    db.rollback();
    // Refused input answers 400 in the same JSON shape as success, with success false and the
    // refusal's words.
    return Response::json(Json{{"success", false}, {"message", e.what()}}, 400);
  } catch (const std::exception& e) {
    log_line("Error adding supplier: ", e.what());
    db.rollback();
    return Response::json(Json{{"success", false}, {"message", core::answer_text(e)}}, 500);
  }
}

Response products_management_delete_supplier(http::Request& req) {
  if (!access::may_manage_suppliers(req)) return access::access_denied_text();
  db::Session& db = *req.db;
  auto supplier = model::find_supplier(db, req.param_int("supplier_id"));
  if (!supplier) return Response::text("Supplier not found", 404);
  // Ingredients count as products here: they name a supplier too.
  if (!model::products_of_supplier(db, supplier->id).empty())
    return Response::text("Cannot delete supplier that has products", 400);
  try {
    model::delete_supplier(db, supplier->id);
    db.commit();
  } catch (const std::exception& e) {
    log_line("Error deleting supplier: ", e.what());
    db.rollback();
    return Response::text("Error deleting supplier", 500);
  }
  // 204 with no body on success.
  return Response::empty(204);
}

}  // namespace pos::catalogue
