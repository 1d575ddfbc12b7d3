/*
 * Maps the company_settings row and the email_contact rows between the database and their structs
 * and JSON forms. get_company_settings reads the first settings row through the caller's session.
 * On an empty table it first builds the default row on a side session from the same pool,
 * serialized by a server-wide named lock, and then reads again. lock_company_settings finds the id
 * that way and rereads the row FOR UPDATE, and update_company_settings writes the whole struct
 * back. The SMTP password is kept in the struct only in its stored, encrypted form.
 */
#include "core/model/company.hpp"

#include "core/model/detail.hpp"
#include "platform/crypto/crypto.hpp"

namespace pos::model {

namespace {

constexpr const char* kSettingsSelect =
    "SELECT id, company_name, branch_name, logo_path, smtp_server, smtp_port, email_address, email_password, "
    "created_at, updated_at FROM company_settings";
constexpr const char* kContactSelect = "SELECT id, name, email, created_at FROM email_contact";

// An absent optional becomes JSON null and a present one becomes its value, so to_dict emits every
// key even when a column is empty.
template <class T>
Json or_null(const std::optional<T>& value) {
  return value ? Json(*value) : Json(nullptr);
}

std::optional<db::Row> first_settings_row(db::Session& s) {
  // LIMIT 1 with no ORDER BY: whichever row the server yields first is taken as the settings row.
  return s.query_one(std::string(kSettingsSelect) + " LIMIT 1");
}

void create_default_settings_row(db::Pool& pool) {
  // A separate session on the same pool, so its commits leave the caller's open transaction
  // untouched.
  db::Session side(pool);
  // GET_LOCK names are server-wide: one per database.
  const char* lock_name = "CONCAT('company_settings.', MD5(DATABASE()))";
  // GET_LOCK gives 1 when granted, 0 after the 60-second timeout and NULL on error. The last two
  // throw before anything is inserted.
  db::Value got = side.scalar(std::string("SELECT GET_LOCK(") + lock_name + ", 60)");
  if (got.is_null() || got.as_int() != 1)
    throw db::Error(0, "timed out waiting to create the company settings row");
  try {
    // Checked again under the lock. A concurrent first call that held the lock earlier has already
    // committed its row, so this call inserts nothing.
    if (!first_settings_row(side)) {
      std::string now = db::utc_now();
      // The address and password start as NULL. Only the name, branch, logo, server and port get
      // defaults.
      side.insert(
          "INSERT INTO company_settings (company_name, branch_name, logo_path, smtp_server, smtp_port, "
          "email_address, email_password, created_at, updated_at) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?)",
          {kDefaultCompanyName, kDefaultBranchName, kDefaultLogoPath, kDefaultSmtpServer, kDefaultSmtpPort,
           db::Null{}, db::Null{}, now, now});
    }
    side.commit();
  } catch (...) {
    // On failure the insert is rolled back and the lock is released before rethrowing, so other
    // callers do not wait out their timeout.
    side.rollback();
    side.scalar(std::string("SELECT RELEASE_LOCK(") + lock_name + ")");
    throw;
  }
  // Released only after the commit above, so the next holder's check sees the committed row.
  side.scalar(std::string("SELECT RELEASE_LOCK(") + lock_name + ")");
  side.commit();
}

}  // namespace

// id, company_name and branch_name are read as required values. Every other column keeps NULL as
// an empty optional.
CompanySettings CompanySettings::from_row(const db::Row& row) {
  CompanySettings c;
  c.id = row["id"].as_int();
  c.company_name = row["company_name"].as_string();
  c.branch_name = row["branch_name"].as_string();
  c.logo_path = row["logo_path"].opt_string();
  c.smtp_server = row["smtp_server"].opt_string();
  c.smtp_port = row["smtp_port"].opt_int();
  c.email_address = row["email_address"].opt_string();
  c.email_password = row["email_password"].opt_string();
  c.created_at = row["created_at"].opt_string();
  c.updated_at = row["updated_at"].opt_string();
  return c;
}

Json CompanySettings::to_dict() const {
  Json d = Json::object();
  d["id"] = id;
  d["company_name"] = company_name;
  d["branch_name"] = branch_name;
  d["logo_path"] = or_null(logo_path);
  d["smtp_server"] = or_null(smtp_server);
  d["smtp_port"] = or_null(smtp_port);
  d["email_address"] = or_null(email_address);
  d["created_at"] = or_null(created_at);
  d["updated_at"] = or_null(updated_at);
  return d;
}

CompanySettings get_company_settings(db::Session& s) {
  if (auto row = first_settings_row(s)) return CompanySettings::from_row(*row);
  // Reached only when the table was empty at the first read.
  create_default_settings_row(s.pool());
  // READ COMMITTED: the caller's session sees the row committed just now.
  auto row = first_settings_row(s);
  // Throws rather than returning an unsaved struct when the second read still finds no row.
  if (!row) throw db::Error(0, "the company settings row vanished after its creation");
  return CompanySettings::from_row(*row);
}

CompanySettings lock_company_settings(db::Session& s) {
  // Goes through get_company_settings so that an empty table is filled first. That read takes no
  // lock, which is why a second, locking read follows.
  long long id = get_company_settings(s).id;
  // By primary key, so only this row is locked.
  auto row = s.query_one(std::string(kSettingsSelect) + " WHERE id = ? FOR UPDATE", {id});
  if (!row) throw db::Error(0, "the company settings row vanished");
  return CompanySettings::from_row(*row);
}

void update_company_settings(db::Session& s, CompanySettings& c) {
  // The write is matched by c.id, and the affected-row count from exec is not returned.
  c.updated_at = db::utc_now();
  s.exec(
      "UPDATE company_settings SET company_name = ?, branch_name = ?, logo_path = ?, smtp_server = ?, "
      "smtp_port = ?, email_address = ?, email_password = ?, updated_at = ? WHERE id = ?",
      {c.company_name, c.branch_name, c.logo_path, c.smtp_server, c.smtp_port, c.email_address, c.email_password,
       c.updated_at, c.id});
}

std::optional<std::string> smtp_password(const CompanySettings& c, std::string_view key_material) {
  if (!c.email_password) return std::nullopt;
  return crypto::decrypt_secret(key_material, *c.email_password);
}

void set_smtp_password(CompanySettings& c, std::string_view key_material, const std::optional<std::string>& password) {
  // An empty optional clears the stored value. An empty string is still a present value and gets
  // encrypted.
  if (!password) {
    c.email_password.reset();
    return;
  }
  c.email_password = crypto::encrypt_secret(key_material, *password);
}

EmailContact EmailContact::from_row(const db::Row& row) {
  return EmailContact{row["id"].as_int(), row["name"].as_string(), row["email"].as_string(),
                      row["created_at"].opt_string()};
}

Json EmailContact::to_dict() const {
  Json d = Json::object();
  d["id"] = id;
  d["name"] = name;
  d["email"] = email;
  d["created_at"] = or_null(created_at);
  return d;
}

std::vector<EmailContact> all_email_contacts(db::Session& s) {
  // No ORDER BY: contacts come back in whatever order the server returns them.
  return detail::map_rows<EmailContact>(s.query(kContactSelect), EmailContact::from_row);
}

std::optional<EmailContact> find_email_contact(db::Session& s, long long id) {
  return detail::map_row<EmailContact>(s.query_one(std::string(kContactSelect) + " WHERE id = ?", {id}),
                                       EmailContact::from_row);
}

long long insert_email_contact(db::Session& s, const db::Value& name, const db::Value& email) {
  // created_at is the current UTC time from db::utc_now. The new row's id comes back from insert.
  return s.insert("INSERT INTO email_contact (name, email, created_at) VALUES (?, ?, ?)",
                  {name, email, db::utc_now()});
}

long long delete_email_contact(db::Session& s, long long id) {
  return s.exec("DELETE FROM email_contact WHERE id = ?", {id});
}

}  // namespace pos::model
