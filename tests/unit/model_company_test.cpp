/*
 * Checks the company settings and email contact models against a real database.
 * get_company_settings returns the settings row and creates it with defaults when the table is
 * empty; the tests show that this creation happens once even with 20 concurrent callers, is
 * committed apart from the caller's open transaction, and that with two rows the first is used.
 * The SMTP password is stored encrypted by set_smtp_password and read back by smtp_password, and
 * to_dict leaves it out.
 */
#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "core/model/company.hpp"
#include "db_test_support.hpp"

namespace {

namespace model = pos::model;
using pos::db::Error;
using pos::db::Session;

class Company : public pos::testing::ModelDbTest {
 protected:
  // Empties both tables so each test meets the first-use path of get_company_settings.
  void SetUp() override {
    pos::testing::ModelDbTest::SetUp();
    if (IsSkipped()) return;
    Session s(pool());
    s.exec("DELETE FROM company_settings");
    s.exec("DELETE FROM email_contact");
    s.commit();
  }
  // Counts in a session of its own, so only committed rows are seen.
  static long long settings_rows() {
    Session s(pool());
    return s.scalar("SELECT COUNT(*) FROM company_settings").as_int();
  }
};

TEST_F(Company, FirstUseCreatesTheDefaultRowOnce) {
  Session s(pool());
  auto first = model::get_company_settings(s);
  // The created row carries the built-in defaults and has no sender address or password.
  EXPECT_EQ(first.company_name, "ZV");
  EXPECT_EQ(first.branch_name, "Cairo");
  EXPECT_EQ(first.logo_path, "static/images/logo.png");
  EXPECT_EQ(first.smtp_server, "smtp.gmail.com");
  EXPECT_EQ(first.smtp_port, 587);
  EXPECT_FALSE(first.email_address);
  EXPECT_FALSE(first.email_password);
  ASSERT_TRUE(first.created_at);
  // On creation both stamps hold the same time.
  EXPECT_EQ(first.created_at, first.updated_at);
  auto again = model::get_company_settings(s);
  EXPECT_EQ(again.id, first.id);
  EXPECT_EQ(settings_rows(), 1);
}

TEST_F(Company, TwentyConcurrentFirstUsesLeaveOneRow) {
  std::vector<std::thread> threads;
  // Each thread writes only its own slot, so no lock is needed, and every thread is joined before
  // the slots are read.
  std::vector<long long> ids(20);
  for (int i = 0; i < 20; ++i)
    threads.emplace_back([&, i] {
      Session s(pool());
      ids[i] = model::get_company_settings(s).id;
    });
  for (auto& t : threads) t.join();
  EXPECT_EQ(settings_rows(), 1);
  // All twenty callers must get the same row.
  for (long long id : ids) EXPECT_EQ(id, ids[0]);
}

TEST_F(Company, CreatingTheRowCommitsNothingOfTheCaller) {
  {
    Session s(pool());
    // The contact stays uncommitted while get_company_settings creates the settings row in the
    // same session.
    model::insert_email_contact(s, "Pending", "pending@example.com");
    model::get_company_settings(s);
    // The caller's session ends without commit.
  }
  Session check(pool());
  // The contact is gone once the session ends, yet the settings row exists, so its creation was
  // committed on its own.
  EXPECT_EQ(check.scalar("SELECT COUNT(*) FROM email_contact").as_int(), 0);
  EXPECT_EQ(settings_rows(), 1);
}

TEST_F(Company, WithTwoRowsTheFirstIsUsedAndTheOtherLeftAlone) {
  Session s(pool());
  auto first = model::get_company_settings(s);
  // A second row is added by hand; the first stays the one returned and neither is removed.
  s.insert("INSERT INTO company_settings (company_name, branch_name) VALUES ('Other', 'Alex')");
  s.commit();
  EXPECT_EQ(model::get_company_settings(s).id, first.id);
  EXPECT_EQ(settings_rows(), 2);
}

TEST_F(Company, ToDictHasTheKeysInOrderAndNeverThePassword) {
  Session s(pool());
  auto settings = model::get_company_settings(s);
  model::set_smtp_password(settings, "signing-key", "p@ss");
  model::update_company_settings(s, settings);
  s.commit();
  auto stored = model::get_company_settings(s);
  pos::Json d = stored.to_dict();
  std::vector<std::string> keys;
  // Keys are collected in iteration order, which must match the order below.
  for (auto it = d.begin(); it != d.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"id", "company_name", "branch_name", "logo_path", "smtp_server",
                                            "smtp_port", "email_address", "created_at", "updated_at"}));
  EXPECT_EQ(d["smtp_port"], 587);
  EXPECT_TRUE(d["email_address"].is_null());
  EXPECT_EQ(d.dump().find("p@ss"), std::string::npos);
  // Neither the password nor its stored form, marked by the "enc1:" prefix, appears in the dump.
  EXPECT_EQ(d.dump().find("enc1:"), std::string::npos);

  stored.created_at.reset();
  // An unset created_at becomes null in the dict.
  EXPECT_TRUE(stored.to_dict()["created_at"].is_null());
}

TEST_F(Company, TheSmtpPasswordIsStoredEncryptedAndOldPlainTextStillReads) {
  Session s(pool());
  auto settings = model::get_company_settings(s);
  model::set_smtp_password(settings, "signing-key", "mail-secret");
  model::update_company_settings(s, settings);
  s.commit();
  std::string raw = s.scalar("SELECT email_password FROM company_settings WHERE id = ?", {settings.id}).as_string();
  // The stored value starts with "enc1:" and does not hold the password in plain text.
  EXPECT_EQ(raw.rfind("enc1:", 0), 0u);
  EXPECT_EQ(raw.find("mail-secret"), std::string::npos);
  EXPECT_EQ(model::smtp_password(model::get_company_settings(s), "signing-key"), "mail-secret");

  // A value without the prefix is returned as it is, and NULL gives no password.
  s.exec("UPDATE company_settings SET email_password = 'legacy-plain' WHERE id = ?", {settings.id});
  EXPECT_EQ(model::smtp_password(model::get_company_settings(s), "signing-key"), "legacy-plain");
  s.exec("UPDATE company_settings SET email_password = NULL WHERE id = ?", {settings.id});
  EXPECT_FALSE(model::smtp_password(model::get_company_settings(s), "signing-key"));
}

TEST_F(Company, UpdatesStampUpdatedAtOnly) {
  Session s(pool());
  auto settings = model::get_company_settings(s);
  // Old stamps are written directly so the change to updated_at shows.
  s.exec("UPDATE company_settings SET created_at = '2020-01-01 00:00:00', updated_at = '2020-01-01 00:00:00'");
  settings = model::get_company_settings(s);
  settings.company_name = "مطعم";
  model::update_company_settings(s, settings);
  auto after = model::get_company_settings(s);
  EXPECT_EQ(after.company_name, "مطعم");
  EXPECT_EQ(after.created_at, "2020-01-01 00:00:00");
  EXPECT_NE(after.updated_at, "2020-01-01 00:00:00");
}

TEST_F(Company, ContactsHaveOneAddressEach) {
  Session s(pool());
  long long id = model::insert_email_contact(s, "Sara", "sara@example.com");
  // Names may repeat, but each address belongs to one contact only.
  model::insert_email_contact(s, "Sara", "sara2@example.com");  // names may repeat
  try {
    model::insert_email_contact(s, "Other", "sara@example.com");
    FAIL() << "second contact with one address accepted";
  } catch (const Error& e) {
    EXPECT_TRUE(e.duplicate_key());
  }
  auto contact = model::find_email_contact(s, id);
  ASSERT_TRUE(contact);
  pos::Json d = contact->to_dict();
  // The dict's first key is id.
  EXPECT_EQ(d.begin().key(), "id");
  EXPECT_EQ(d["name"], "Sara");
  EXPECT_EQ(d["email"], "sara@example.com");
  EXPECT_EQ(d["created_at"].get<std::string>().size(), 19u);
  EXPECT_EQ(model::all_email_contacts(s).size(), 2u);
  // After the delete the contact is no longer found.
  model::delete_email_contact(s, id);
  EXPECT_FALSE(model::find_email_contact(s, id));
}

}  // namespace
