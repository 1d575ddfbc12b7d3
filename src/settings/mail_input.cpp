/*
 * Validation helpers shared by the two mail-settings routes; each refusal throws
 * InvalidMailSetting carrying the message the route answers. read_smtp_port parses a port text and
 * checked_smtp_port bounds it. check_mail_texts refuses control characters and texts the columns
 * cannot hold. check_password_follows_host requires a new password whenever the host changes.
 */
#include "settings/mail_input.hpp"

#include <cctype>
#include <limits>

#include "platform/crypto/crypto.hpp"
#include "platform/mail/message.hpp"
#include "settings/input.hpp"
#include "shared/text_fields.hpp"

namespace pos::settings {

long long checked_smtp_port(long long port) {
  // The bound is the range of int. Example: 70000 passes, while 3000000000 is refused.
  if (port < std::numeric_limits<int>::min() || port > std::numeric_limits<int>::max())
    throw InvalidMailSetting("smtp_port is out of range: " + std::to_string(port));
  return port;
}

long long read_smtp_port(std::string_view text) {
  // A minus sign is allowed, so "-1" reaches the range check rather than the parse error.
  auto port = read_whole_number(text, true);
  if (!port) throw InvalidMailSetting("smtp_port must be a whole number, not '" + std::string(text) + "'");
  return checked_smtp_port(*port);
}

void check_mail_texts(const std::optional<std::string>& smtp_server, const std::optional<std::string>& email_address) {
  // The control-character check comes first, so such a text is refused with this message before
  // the column check runs.
  if (smtp_server && mail::has_control_characters(*smtp_server))
    throw InvalidMailSetting("smtp_server must not contain line breaks or control characters");
  if (email_address && mail::has_control_characters(*email_address))
    throw InvalidMailSetting("email_address must not contain line breaks or control characters");
  const auto refusal = [](const std::optional<std::string>& text, const TextField& field) {
    return text ? text_refusal(*text, field) : std::nullopt;
  };
  if (auto refused = refusal(smtp_server, {"company_settings", "smtp_server", "smtp_server"}))
    throw InvalidMailSetting(*refused);
  if (auto refused = refusal(email_address, {"company_settings", "email_address", "email_address"}))
    throw InvalidMailSetting(*refused);
}

namespace {
std::string host_name(std::string_view text) {
  while (!text.empty() && text.front() == ' ') text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '.')) text.remove_suffix(1);
  std::string out(text);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}
}  // namespace

void check_password_follows_host(const model::CompanySettings& stored, const std::optional<std::string>& new_server,
                                 bool password_given) {
  // There is nothing to guard when a password is given now or none is stored.
  if (password_given || !stored.email_password || stored.email_password->empty()) return;
  const std::string next = host_name(new_server.value_or(""));
  // An empty host, or one unchanged after host_name, passes, so clearing the host never needs a
  // password.
  if (next.empty() || next == host_name(stored.smtp_server.value_or(""))) return;
  throw InvalidMailSetting("عند تغيير خادم البريد (SMTP) يجب إدخال كلمة مرور البريد الإلكتروني مرة أخرى");
}

void check_password_length(const std::string& password) {
  // The limit counts bytes of the plain password, so a multibyte character counts more than once.
  if (password.size() > crypto::kMaxSecretInColumn255)
    throw InvalidMailSetting("The mail password is too long: at most " + std::to_string(crypto::kMaxSecretInColumn255) +
                             " bytes can be stored");
}

}  // namespace pos::settings
