/*
 * Serves the e-mail address book through two route families. manage_email_contacts answers GET,
 * POST and DELETE on one path with success/error replies, while get_email_contacts,
 * add_email_contact and delete_email_contact answer with plain error objects. Both families read
 * the body through name_and_email and write through insert_contact, which checks each field and
 * turns a duplicate-key failure into a readable message. Each write commits on success and rolls
 * back on an exception, so the session stays usable.
 */
#include "settings/contacts.hpp"

#include <tuple>

#include "access/gates.hpp"
#include "platform/mail/message.hpp"
#include "platform/util/log.hpp"
#include "settings/input.hpp"
#include "shared/request_body.hpp"

namespace pos::settings {

using http::Response;

namespace {

Response failure(const std::string& text, int status) {
  return Response::json(Json{{"success", false}, {"error", text}}, status);
}

Response error(const std::string& text, int status) { return Response::json(Json{{"error", text}}, status); }

Json short_form(long long id, const Json& name, const Json& email) {
  // is_active is always true in this form; the stored flag is not read.
  return Json{{"id", id}, {"name", name}, {"email", email}, {"is_active", true}};
}

// `name` and `email` of a body, read in that order: each must be there, and
// a text (a null is the column's to refuse).
std::pair<Json, Json> name_and_email(http::Request& req) {
  const Json body = object_body(req);
  // The keys are checked in order, so when both are wrong only the name is reported.
  for (const char* key : {"name", "email"}) {
    const Json& value = required_member(body, key);
    if (!value.is_string() && !value.is_null()) refuse_member(key, "a text");
  }
  return {body.at("name"), body.at("email")};
}

constexpr TextField kNameField{"email_contact", "name", "name"};
constexpr TextField kEmailField{"email_contact", "email", "email"};
constexpr const char* kEmailTaken = "A contact with this email address already exists";

// The address goes into mail headers and SMTP commands: a line break is refused
// here, before it is stored.
db::Value contact_email(const Json& email) {
  // A null email skips this check and reaches json_text_value, which refuses it.
  if (email.is_string() && mail::has_control_characters(email.get_ref<const std::string&>()))
    throw std::invalid_argument("The email address must not contain line breaks or control characters");
  return json_text_value(email, kEmailField);
}

// A new contact's row; the unique address is the database's to decide (two
// additions at once), but its refusal is told in our words.
long long insert_contact(db::Session& db, const Json& name, const Json& email) {
  // The name is converted before the email, so a refused name is reported and any email problem
  // goes unseen.
  db::Value name_value = json_text_value(name, kNameField);
  db::Value email_value = contact_email(email);
  try {
    return model::insert_email_contact(db, name_value, email_value);
  } catch (const db::Error& e) {
    // Only a duplicate key is reworded; any other database error propagates to the route's
    // rollback.
    if (e.duplicate_key()) throw std::invalid_argument(kEmailTaken);
    throw;
  }
}

}  // namespace

std::vector<model::EmailContact> load_email_contacts(db::Session& db) {
  try {
    return model::all_email_contacts(db);
  } catch (const std::exception& e) {
    log_line("Error fetching email contacts: ", e.what());
    // Rolling back clears the failed transaction, so later queries on the same session can still
    // run.
    db.rollback();
    return {};
  }
}

Response manage_email_contacts(http::Request& req) {
  db::Session& db = *req.db;
  // Reading the list is not behind can_manage_settings, and it uses the short form.
  if (req.method == "GET") {
    Json list = Json::array();
    for (const auto& c : model::all_email_contacts(db)) list.push_back(short_form(c.id, c.name, c.email));
    return Response::json(list);
  }
  // Any method other than GET and POST is handled as DELETE below.
  if (!access::has_permission(req, "can_manage_settings")) return access::access_denied_failure();
  if (req.method == "POST") {
    Json name, email;
    try {
      // Only BodyRefusal is caught here, and it is answered with 400 and the refusal text.
      std::tie(name, email) = name_and_email(req);
    } catch (const BodyRefusal& refusal) {
      return failure(refusal.what(), 400);
    }
    try {
      long long id = insert_contact(db, name, email);
      db.commit();
      return Response::json(Json{{"success", true}, {"contact", short_form(id, name, email)}});
    } catch (const std::exception& e) {
      db.rollback();
      return failure(core::answer_text(e), 400);
    }
  }
  // DELETE ?id=
  auto id = read_whole_number(req.query.get_or("id"), true);
  auto contact = id ? model::find_email_contact(db, *id) : std::nullopt;
  if (!contact) return failure("Contact not found", 404);
  try {
    // A zero row count means another request removed the contact between the lookup and the
    // delete.
    if (model::delete_email_contact(db, contact->id) == 0) return failure("Contact not found", 404);
    db.commit();
    return Response::json(Json{{"success", true}});
  } catch (const std::exception& e) {
    db.rollback();
    return failure(core::answer_text(e), 400);
  }
}

Response get_email_contacts(http::Request& req) {
  try {
    Json list = Json::array();
    // This family returns to_dict, the model's full form, rather than the short form.
    for (const auto& c : model::all_email_contacts(*req.db)) list.push_back(c.to_dict());
    return Response::json(list);
  } catch (const std::exception& e) {
    return error(core::answer_text(e), 400);
  }
}

Response add_email_contact(http::Request& req) {
  if (!access::has_permission(req, "can_manage_settings")) return access::access_denied_json();
  db::Session& db = *req.db;
  try {
    auto [name, email] = name_and_email(req);
    long long id = insert_contact(db, name, email);
    db.commit();
    // The row is read again after the commit, so the reply holds what was stored. A missing row
    // becomes an error answer.
    auto contact = model::find_email_contact(db, id);
    if (!contact) throw std::runtime_error("Contact " + std::to_string(id) + " vanished after its creation");
    return Response::json(Json{{"success", true}, {"contact", contact->to_dict()}});
  } catch (const std::exception& e) {
    db.rollback();
    return error(core::answer_text(e), 400);
  }
}

Response delete_email_contact(http::Request& req) {
  if (!access::has_permission(req, "can_manage_settings")) return access::access_denied_json();
  db::Session& db = *req.db;
  try {
    const long long id = req.param_int("contact_id");
    // A missing contact is a 400 here, not a 404 as in manage_email_contacts.
    if (model::delete_email_contact(db, id) == 0) throw std::runtime_error("Contact not found");
    db.commit();
    return Response::json(Json{{"success", true}});
  } catch (const std::exception& e) {
    db.rollback();
    return error(core::answer_text(e), 400);
  }
}

}  // namespace pos::settings
