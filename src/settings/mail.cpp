/*
 * Builds the SMTP connection from the stored company settings and provides the single send path
 * and the JSON route that edits mail settings. send_email fetches the key material.
 * send_email_with then reads the settings row, turns it into an SmtpServer through
 * configured_smtp_server, builds the MIME text and sends it, rewrapping every failure as "Failed
 * to send email". update_email_settings validates the body before touching the database, then
 * locks the settings row. It replaces server, port and address wholesale, keeping the stored
 * password unless a new one is sent.
 */
#include "settings/mail.hpp"

#include "access/gates.hpp"
#include "platform/mail/message.hpp"
#include "platform/util/log.hpp"
#include "settings/input.hpp"
#include "settings/mail_input.hpp"
#include "shared/request_body.hpp"

namespace pos::settings {

using http::Response;

MailKeys app_mail_keys() { return {core::app().config().secret_key, core::app().config().smtp_ca_file}; }

std::optional<mail::SmtpServer> configured_smtp_server(const model::CompanySettings& s, const MailKeys& keys) {
  // Every part must be present and non-empty before the stored password is decrypted; port 0
  // counts as unset.
  if (!s.smtp_server || s.smtp_server->empty() || !s.smtp_port || *s.smtp_port == 0 || !s.email_address ||
      s.email_address->empty() || !s.email_password || s.email_password->empty())
    return std::nullopt;
  auto password = model::smtp_password(s, keys.key_material);
  // A password that decrypts to an empty text also counts as incomplete settings.
  if (!password || password->empty()) return std::nullopt;
  mail::SmtpServer server;
  server.host = *s.smtp_server;
  // Ports written through these routes are bounded to int range by checked_smtp_port.
  server.port = static_cast<long>(*s.smtp_port);
  server.username = *s.email_address;
  server.password = *password;
  server.extra_ca_file = keys.extra_ca_file;
  return server;
}

bool send_email_with(const MailKeys& keys, db::Session& db, const std::string& to_email, const std::string& subject,
                     const std::string& body, const std::string& html,
                     const std::vector<std::pair<std::string, std::string>>& attachments) {
  try {
    auto settings = model::get_company_settings(db);
    auto server = configured_smtp_server(settings, keys);
    // Incomplete settings become an exception, so they share the catch's logging and wording.
    if (!server) throw std::runtime_error("Email settings are not configured");
    mail::Message message;
    message.from = *settings.email_address;
    message.to = to_email;
    message.subject = subject;
    message.text = body;
    message.html = html;
    message.attachments = attachments;
    std::string text = mail::build_message(message);
    // The first envelope address of the sender is used for the envelope sender, while every
    // address found in to_email becomes a recipient.
    mail::send(*server, mail::envelope_addresses(message.from).front(), mail::envelope_addresses(to_email), text);
    return true;
  } catch (const std::exception& e) {
    log_line("Error sending email: ", e.what());
    // The cause is logged raw, but the thrown message goes through answer_text.
    throw std::runtime_error("Failed to send email: " + core::answer_text(e));
  }
}

bool send_email(db::Session& db, const std::string& to_email, const std::string& subject, const std::string& body,
                const std::string& html, const std::vector<std::pair<std::string, std::string>>& attachments) {
  MailKeys keys;
  // Reading the config is wrapped on its own so that a failure there gets the same log line and
  // prefix. This path uses e.what() directly, not answer_text.
  try {
    keys = app_mail_keys();
  } catch (const std::exception& e) {
    log_line("Error sending email: ", e.what());
    throw std::runtime_error(std::string("Failed to send email: ") + e.what());
  }
  return send_email_with(keys, db, to_email, subject, body, html, attachments);
}

namespace {

Response failure(const std::string& error, int status) {
  return Response::json(Json{{"success", false}, {"error", error}}, status);
}

// A text member of the body: missing or null clear the setting.
std::optional<std::string> optional_text(const Json& body, const char* key) {
  auto it = body.find(key);
  // Missing and null both give nullopt, and the route stores that nullopt, which clears the
  // column.
  if (it == body.end() || it->is_null()) return std::nullopt;
  if (!it->is_string()) throw InvalidMailSetting(std::string(key) + " must be a text");
  return it->get<std::string>();
}

std::optional<long long> optional_port(const Json& body) {
  auto it = body.find("smtp_port");
  if (it == body.end() || it->is_null()) return std::nullopt;
  // A JSON integer is range-checked directly. A JSON float such as 25.0 matches neither branch and
  // is refused.
  if (it->is_number_integer()) return checked_smtp_port(it->get<long long>());
  if (it->is_string()) return read_smtp_port(it->get<std::string>());
  throw InvalidMailSetting("smtp_port must be a whole number");
}

}  // namespace

Response update_email_settings(http::Request& req) {
  if (!access::has_permission(req, "can_manage_settings")) return access::access_denied_failure();
  Json body;
  try {
    // Body errors are answered before any database work.
    body = object_body(req);
  } catch (const BodyRefusal& refusal) {
    return failure(refusal.what(), 400);
  }
  db::Session& db = *req.db;
  std::optional<std::string> server, address, password;
  std::optional<long long> port;
  try {
    server = optional_text(body, "smtp_server");
    address = optional_text(body, "email_address");
    port = optional_port(body);
    check_mail_texts(server, address);
    auto pw = body.find("email_password");
    // A falsy password (null, empty text, false, 0) counts as not given and keeps the stored one.
    // A truthy non-text value such as 123 is refused.
    if (pw != body.end() && json_truthy(*pw)) {
      if (!pw->is_string()) throw InvalidMailSetting("email_password must be a text");
      password = pw->get<std::string>();
      check_password_length(*password);
    }
  } catch (const InvalidMailSetting& e) {
    return failure(e.what(), 400);
  }
  try {
    auto settings = model::lock_company_settings(db);
    // The check runs on the locked row, before the new host overwrites it.
    check_password_follows_host(settings, server, password.has_value());
    // These values replace the stored ones outright: an absent member clears its column, unlike
    // the form route, which keeps fields that were not sent.
    settings.smtp_server = server;
    settings.smtp_port = port;
    settings.email_address = address;
    if (password) model::set_smtp_password(settings, core::app().config().secret_key, password);
    model::update_company_settings(db, settings);
    db.commit();
    return Response::json(Json{{"success", true}});
  } catch (const std::exception& e) {
    db.rollback();
    return failure(core::answer_text(e), 400);
  }
}

}  // namespace pos::settings
