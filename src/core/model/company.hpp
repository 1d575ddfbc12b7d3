#pragma once
// The company's settings row and its mail contacts.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/db/db.hpp"
#include "platform/util/json.hpp"

namespace pos::model {

struct CompanySettings {
  long long id = 0;
  std::string company_name;
  std::string branch_name;
  std::optional<std::string> logo_path;
  std::optional<std::string> smtp_server;
  std::optional<long long> smtp_port;
  std::optional<std::string> email_address;
  // As stored: "enc1:..." or, in older databases, plain text. Read it through
  // smtp_password(); it never goes into to_dict, pages or logs.
  std::optional<std::string> email_password;
  std::optional<std::string> created_at;
  std::optional<std::string> updated_at;

  // id, company_name, branch_name, logo_path, smtp_server, smtp_port,
  // email_address, created_at, updated_at; an empty column gives null.
  Json to_dict() const;
  static CompanySettings from_row(const db::Row& row);
};

inline constexpr std::string_view kDefaultCompanyName = "ZV";
inline constexpr std::string_view kDefaultBranchName = "Cairo";
inline constexpr std::string_view kDefaultLogoPath = "static/images/logo.png";
inline constexpr std::string_view kDefaultSmtpServer = "smtp.gmail.com";
inline constexpr long long kDefaultSmtpPort = 587;

// The settings row (the first the database yields). On an empty table the
// default row is first created and committed on a connection of its own,
// never committing the caller's pending work; concurrent first calls still
// leave one row. The row is then read through the caller's session.
CompanySettings get_company_settings(db::Session& s);

// The settings row read again and locked until the caller's transaction ends,
// so that two saves of different fields do not undo each other.
CompanySettings lock_company_settings(db::Session& s);

// Writes every column but id and created_at and stamps updated_at (also in
// `settings`).
void update_company_settings(db::Session& s, CompanySettings& settings);

// The SMTP password in plain text (none when not set). `key_material` is the
// session signing key. Throws std::runtime_error when it was stored under
// another key.
std::optional<std::string> smtp_password(const CompanySettings& settings, std::string_view key_material);
// Stores `password` encrypted into `settings.email_password` (none clears
// it); update_company_settings writes it.
void set_smtp_password(CompanySettings& settings, std::string_view key_material,
                       const std::optional<std::string>& password);

struct EmailContact {
  long long id = 0;
  std::string name;
  std::string email;
  std::optional<std::string> created_at;

  // id, name, email, created_at ("%Y-%m-%d %H:%M:%S", null when missing).
  Json to_dict() const;
  static EmailContact from_row(const db::Row& row);
};

std::vector<EmailContact> all_email_contacts(db::Session& s);
std::optional<EmailContact> find_email_contact(db::Session& s, long long id);
// Fails with a duplicate-key db::Error when the address is already stored.
// A null name or email is refused by the database (NOT NULL).
long long insert_email_contact(db::Session& s, const db::Value& name, const db::Value& email);
// The number of rows deleted.
long long delete_email_contact(db::Session& s, long long id);

}  // namespace pos::model
