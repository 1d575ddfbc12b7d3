// send_email against a real SMTP server on loopback, reading the company's
// settings from a real database.
#include <gtest/gtest.h>

#include "core/model/company.hpp"
#include "db_test_support.hpp"
#include "settings/mail.hpp"
#include "smtp_test_server.hpp"

namespace {

namespace model = pos::model;
using pos::db::Session;
using pos::settings::MailKeys;
using pos::testing::SmtpTestServer;

// This key both encrypts the stored SMTP password in configure and is handed to send_email_with in
// MailKeys, so the two must match for the login to work.
constexpr const char* kKey = "test-signing-key";

class SendEmail : public pos::testing::ModelDbTest {
 protected:
  // Clears the settings table so each test starts from the defaults that get_company_settings
  // creates, which have no sender and no password.
  void SetUp() override {
    pos::testing::ModelDbTest::SetUp();
    // Returns early when the base fixture skipped the test, before any session is opened.
    if (IsSkipped()) return;
    Session s(pool());
    s.exec("DELETE FROM company_settings");
    s.commit();
  }

  // Points the settings at the test server's port, with its user as sender and the password stored
  // encrypted under kKey, and commits so the session opened by send sees the change.
  static void configure(long port, const std::string& password = SmtpTestServer::kPassword) {
    Session s(pool());
    auto settings = model::get_company_settings(s);
    settings.smtp_server = "localhost";
    settings.smtp_port = port;
    settings.email_address = SmtpTestServer::kUser;
    model::set_smtp_password(settings, kKey, password);
    model::update_company_settings(s, settings);
    s.commit();
  }

  // The parsed headers are [name, value] pairs in message order; the first pair with the name
  // wins, and "<missing>" marks its absence.
  static std::string header(const pos::Json& msg, const std::string& name) {
    for (const auto& h : msg["parsed"]["headers"])
      if (h[0] == name) return h[1];
    return "<missing>";
  }

  // Sends and returns the failure text, or "" on success.
  static std::string send(const MailKeys& keys, const std::string& to, const std::string& subject,
                          const std::string& html = {},
                          const std::vector<std::pair<std::string, std::string>>& attachments = {}) {
    // A success is also checked to return true; any std::runtime_error becomes its text, so
    // callers compare strings.
    Session s(pool());
    try {
      EXPECT_TRUE(pos::settings::send_email_with(keys, s, to, subject, "body", html, attachments));
      return "";
    } catch (const std::runtime_error& e) {
      return e.what();
    }
  }
};

TEST_F(SendEmail, DeliversAMessageThatAMailParserReadsBack) {
  SmtpTestServer smtp;
  configure(smtp.port());
  // The second field is the CA file that makes the test server's certificate trusted.
  MailKeys keys{kKey, smtp.ca_file()};
  const std::string subject = "فاتورة شراء رقم ١٢ — Invoice";
  // Eighteen bytes including a NUL and 0xff, so the length is passed explicitly and binary content
  // goes through base64.
  const std::string pdf("%PDF-1.4\n\x00\xff binary", 18);
  Session s(pool());
  ASSERT_TRUE(pos::settings::send_email_with(keys, s, "محمد <to@example.test>, other@example.test", subject,
                                             "نص الرسالة\nسطر ثان", "<p>مرحبا</p>", {{"invoice.txt", pdf}}));

  auto msg = smtp.next_event("message", std::chrono::seconds(10));
  ASSERT_TRUE(msg);
  auto& m = *msg;
  EXPECT_EQ(m["mail_from"], SmtpTestServer::kUser);
  // The envelope recipients are the bare addresses taken from the To value, without the display
  // name.
  EXPECT_EQ(m["rcpt_tos"], (pos::Json{"to@example.test", "other@example.test"}));
  EXPECT_EQ(header(m, "Subject"), subject);
  EXPECT_EQ(header(m, "From"), SmtpTestServer::kUser);
  EXPECT_EQ(header(m, "To"), "محمد <to@example.test>, other@example.test");
  EXPECT_EQ(header(m, "MIME-Version"), "1.0");
  EXPECT_NE(header(m, "Date"), "<missing>");
  EXPECT_NE(header(m, "Message-ID").find("@example.test>"), std::string::npos);
  const auto& headers = m["parsed"]["headers"];
  // Subject, From and To must be the first three headers, in that order.
  EXPECT_EQ(headers[0][0], "Subject");
  EXPECT_EQ(headers[1][0], "From");
  EXPECT_EQ(headers[2][0], "To");

  // Mixed on the outside with alternative inside it, then three leaf parts: text, HTML and the
  // attachment.
  EXPECT_EQ(m["parsed"]["containers"], (pos::Json{"multipart/mixed", "multipart/alternative"}));
  const auto& parts = m["parsed"]["parts"];
  ASSERT_EQ(parts.size(), 3u);
  EXPECT_EQ(parts[0]["content_type"], "text/plain");
  EXPECT_EQ(parts[0]["charset"], "utf-8");
  // The LF in the text arrives as CRLF.
  EXPECT_EQ(parts[0]["content"], "نص الرسالة\r\nسطر ثان");
  EXPECT_EQ(parts[1]["content_type"], "text/html");
  EXPECT_EQ(parts[1]["content"], "<p>مرحبا</p>");
  EXPECT_EQ(parts[2]["content_type"], "application/pdf");
  EXPECT_EQ(parts[2]["disposition"], "attachment");
  EXPECT_EQ(parts[2]["filename"], "invoice.txt");
  // The attachment is compared in its base64 form, as the parser reports it.
  EXPECT_EQ(parts[2]["content"], "JVBERi0xLjQKAP8gYmluYXJ5");
  for (const auto& p : parts) EXPECT_EQ(p["transfer_encoding"], "base64");

  // The password must not appear anywhere in the raw message.
  EXPECT_EQ(m["raw"].get<std::string>().find(SmtpTestServer::kPassword), std::string::npos);
  // The server also records the login, and it must have succeeded.
  auto login = smtp.next_event("login", std::chrono::seconds(10));
  ASSERT_TRUE(login);
  EXPECT_EQ((*login)["success"], true);
}

TEST_F(SendEmail, WithoutHtmlTheMessageHasTheTextPartAlone) {
  SmtpTestServer smtp;
  configure(smtp.port());
  EXPECT_EQ(send({kKey, smtp.ca_file()}, "to@example.test", "Plain"), "");
  auto msg = smtp.next_event("message", std::chrono::seconds(10));
  ASSERT_TRUE(msg);
  // Without HTML the alternative container holds the text part alone, labelled us-ascii for the
  // ASCII body.
  EXPECT_EQ((*msg)["parsed"]["containers"], (pos::Json{"multipart/alternative"}));
  ASSERT_EQ((*msg)["parsed"]["parts"].size(), 1u);
  EXPECT_EQ((*msg)["parsed"]["parts"][0]["charset"], "us-ascii");
}

TEST_F(SendEmail, FailuresAreLoggedAndThrownWithTheirCause) {
  // Fresh settings: no sender, no password.
  testing::internal::CaptureStdout();
  // With the fresh default settings and an empty CA file, and no server running yet, the cause
  // reported is the missing configuration.
  std::string fresh = send({kKey, ""}, "to@example.test", "x");
  std::string console = testing::internal::GetCapturedStdout();
  // The thrown text carries the prefix "Failed to send email: " and the console line "Error
  // sending email: ", each followed by the same cause.
  EXPECT_EQ(fresh, "Failed to send email: Email settings are not configured");
  EXPECT_NE(console.find("Error sending email: Email settings are not configured"), std::string::npos);

  SmtpTestServer smtp;
  // A port of 0 also counts as not configured.
  configure(0);
  EXPECT_EQ(send({kKey, smtp.ca_file()}, "to@example.test", "x"),
            "Failed to send email: Email settings are not configured");

  // A wrong password makes sending fail, and the password shows up neither on the console nor in
  // the error text.
  configure(smtp.port(), "wrong-password");
  testing::internal::CaptureStdout();
  std::string wrong = send({kKey, smtp.ca_file()}, "to@example.test", "x");
  console = testing::internal::GetCapturedStdout();
  EXPECT_EQ(wrong.rfind("Failed to send email: ", 0), 0u) << wrong;
  EXPECT_EQ(console.find("wrong-password"), std::string::npos);
  EXPECT_EQ(wrong.find("wrong-password"), std::string::npos);

  configure(smtp.port());
  // A line break in the subject or in the To value would start a new header; both are refused with
  // the usual failure prefix.
  for (const auto& [to, subject] : std::vector<std::pair<std::string, std::string>>{
           {"to@example.test", "Hi\r\nBcc: x@evil.test"}, {"to@example.test\r\nBcc: x@evil.test", "Hi"}}) {
    std::string refused = send({kKey, smtp.ca_file()}, to, subject);
    EXPECT_EQ(refused.rfind("Failed to send email: ", 0), 0u) << refused;
  }
  // Not trusted without the extra certificate.
  EXPECT_NE(send({kKey, ""}, "to@example.test", "x"), "");
  EXPECT_FALSE(smtp.next_event("message", std::chrono::milliseconds(300)));
}

TEST_F(SendEmail, ServersWithoutLoginOrStartTlsGetNoMessage) {
  // The server runs once without AUTH and once without STARTTLS; sending must fail in both cases
  // and no message may arrive.
  for (const char* mode : {"no-auth", "no-starttls"}) {
    SmtpTestServer smtp(mode);
    configure(smtp.port());
    std::string failure = send({kKey, smtp.ca_file()}, "to@example.test", "x");
    EXPECT_EQ(failure.rfind("Failed to send email: ", 0), 0u) << mode << ": " << failure;
    EXPECT_FALSE(smtp.next_event("message", std::chrono::milliseconds(500))) << mode;
  }
}

TEST_F(SendEmail, LongSubjectsAndSixtyRecipientsArriveWhole) {
  SmtpTestServer smtp;
  configure(smtp.port());
  std::string subject;
  // Words are appended until the subject reaches 1500 characters.
  for (int i = 0; subject.size() < 1500; ++i) subject += (i ? " " : "") + std::string("Invoice-line-") + std::to_string(i);
  std::vector<std::string> addresses;
  std::string to;
  for (int i = 0; i < 60; ++i) {
    addresses.push_back("customer" + std::to_string(i) + "@example.test");
    // The To value joins the addresses with bare commas.
    to += (i ? "," : "") + addresses.back();
  }
  // Both a many-word subject and a single 1200-character word must arrive whole.
  for (const std::string& s : {subject, std::string(1200, 'x')}) {
    EXPECT_EQ(send({kKey, smtp.ca_file()}, to, s), "");
    auto msg = smtp.next_event("message", std::chrono::seconds(10));
    ASSERT_TRUE(msg);
    // The parser gives the header as folded; a reader unfolds it by dropping each CRLF.
    std::string subject_read = header(*msg, "Subject");
    for (auto at = subject_read.find("\r\n"); at != std::string::npos; at = subject_read.find("\r\n", at))
      subject_read.erase(at, 2);
    // Once the CRLFs are dropped the subject must match exactly, and all 60 addresses must be
    // envelope recipients.
    EXPECT_EQ(subject_read, s);
    EXPECT_EQ((*msg)["rcpt_tos"], pos::Json(addresses));
  }
}

TEST_F(SendEmail, AFailureSaysWhatWentWrong) {
  SmtpTestServer smtp;
  configure(smtp.port(), "wrong-password");
  const std::string refused = send({kKey, smtp.ca_file()}, "to@example.test", "x");
  // The failure text names the refused login and quotes the server's 535 reply.
  EXPECT_NE(refused.find("refused the login"), std::string::npos) << refused;
  EXPECT_NE(refused.find("(the server said: 535"), std::string::npos) << refused;

  // Port 1 has no listener, so the failure must name the host and port that could not be reached.
  configure(1);  // nothing listens there
  const std::string closed = send({kKey, smtp.ca_file()}, "to@example.test", "x");
  EXPECT_NE(closed.find("Could not connect to the mail server localhost:1"), std::string::npos) << closed;
}

}  // namespace
