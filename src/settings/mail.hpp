#pragma once
// The one mail sender of the system and the JSON route of the mail settings.
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/app.hpp"
#include "core/model/company.hpp"
#include "platform/mail/smtp.hpp"

namespace pos::settings {

// Sends one message through the company's mail settings read in `db`. Returns true. On any failure it
// prints "Error sending email: <cause>" and throws std::runtime_error("Failed to send email: <cause>").
// attachments: file name -> bytes, each sent as a PDF part with Content-Disposition attachment.
bool send_email(db::Session& db, const std::string& to_email, const std::string& subject, const std::string& body,
                const std::string& html = {}, const std::vector<std::pair<std::string, std::string>>& attachments = {});

// What the sender needs besides the settings row: the key that opens the
// stored password and the extra trusted certificates.
struct MailKeys {
  std::string key_material;
  std::string extra_ca_file;
};
MailKeys app_mail_keys();

// send_email with explicit keys (send_email passes app_mail_keys()).
bool send_email_with(const MailKeys& keys, db::Session& db, const std::string& to_email, const std::string& subject,
                     const std::string& body, const std::string& html,
                     const std::vector<std::pair<std::string, std::string>>& attachments);

// The SMTP server of complete mail settings (server, port other than 0,
// address and password all set), or none when they are incomplete. Throws
// when the stored password cannot be read with these keys.
std::optional<mail::SmtpServer> configured_smtp_server(const model::CompanySettings& settings, const MailKeys& keys);

// POST /api/update-email-settings
http::Response update_email_settings(http::Request& req);

}  // namespace pos::settings
