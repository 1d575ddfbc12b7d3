#pragma once
// Checks shared by the two roads that save the mail settings (the company
// form and the JSON route): a refused value stores nothing.
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

#include "core/model/company.hpp"

namespace pos::settings {

// A mail setting that cannot be stored; what() never holds the password.
class InvalidMailSetting : public std::invalid_argument {
 public:
  using std::invalid_argument::invalid_argument;
};

// The port as a whole number (digits of any script, sign, underscores),
// within the column's range.
long long read_smtp_port(std::string_view text);
long long checked_smtp_port(long long port);

// Server names and sender addresses go into SMTP commands and mail headers:
// control characters (CR, LF, ...) are refused, and so is a text its column
// cannot hold.
void check_mail_texts(const std::optional<std::string>& smtp_server, const std::optional<std::string>& email_address);

// The stored password goes only to the host it was entered for: moving the
// settings to another non-empty host needs the password entered again (a
// changed port or address on the same host, or cleared settings, do not).
void check_password_follows_host(const model::CompanySettings& stored, const std::optional<std::string>& new_server,
                                 bool password_given);

// A password whose encrypted form would not fit its column.
void check_password_length(const std::string& password);

}  // namespace pos::settings
