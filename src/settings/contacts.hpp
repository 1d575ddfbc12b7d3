#pragma once
// The e-mail address book: two families of JSON routes and the page's list.
#include <vector>

#include "core/app.hpp"
#include "core/model/company.hpp"

namespace pos::settings {

// Every contact, or an empty list (with a console line) when they cannot be
// read; a failure rolls the session back so the page can still be rendered.
std::vector<model::EmailContact> load_email_contacts(db::Session& db);

// GET, POST, DELETE /api/email-contacts
http::Response manage_email_contacts(http::Request& req);
// GET /api/email_contacts
http::Response get_email_contacts(http::Request& req);
// POST /api/email_contacts
http::Response add_email_contact(http::Request& req);
// DELETE /api/email_contacts/<int:contact_id>
http::Response delete_email_contact(http::Request& req);

}  // namespace pos::settings
