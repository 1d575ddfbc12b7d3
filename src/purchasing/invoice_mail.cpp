// Mailing a purchase invoice: its page in mail form is the HTML part, the
// user's message the plain-text part.
#include "access/gates.hpp"
#include "core/app.hpp"
#include "core/model/purchases.hpp"
#include "purchasing/body_values.hpp"
#include "purchasing/invoice_page.hpp"
#include "purchasing/purchases.hpp"
#include "settings/mail.hpp"
#include "shared/answers.hpp"

namespace pos::purchasing {

namespace {
http::Response failure(const std::string& error, int status) {
  return http::Response::json(Json{{"success", false}, {"error", error}}, status);
}
}  // namespace

http::Response send_purchase_invoice_email(http::Request& req) {
  if (!access::has_permission(req, "can_view_purchase_history")) return access::access_denied_failure();
  db::Session& db = *req.db;
  try {
    // No body is no message; an unknown invoice is told first.
    const Json body = object_body(req, EmptyBody::as_object);
    auto purchase = model::find_purchase_by_invoice(db, req.param("invoice_number"));
    if (!purchase) return failure("Invoice not found", 404);
    // The message is read before the page: a body that cannot be sent costs no rendering.
    const std::string to = text_value(required_member(body, "email_to"), "email_to");
    const std::string subject = text_value(required_member(body, "subject"), "subject");
    const std::string message = text_value(required_member(body, "message"), "message");

    Json values = invoice_page_values(db, *purchase);
    values["email_view"] = true;
    values["flashes"] = Json::array();  // the page's pending messages stay for the page
    const std::string html = core::app().render(req, kInvoiceTemplate, std::move(values)).body;
    settings::send_email(db, to, subject, message, html);
    return http::Response::json(Json{{"success", true}, {"message", "Email sent successfully"}});
  } catch (const BodyRefusal& refusal) {
    return failure(refusal.what(), 400);
  } catch (const std::exception& e) {
    return failure(core::answer_text(e), 500);
  }
}

}  // namespace pos::purchasing
