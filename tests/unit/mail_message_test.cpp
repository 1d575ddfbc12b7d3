/*
 * Tests the mail message builder and its helpers from platform/mail/message.hpp. build_message
 * turns a Message into one CRLF-ended MIME text, envelope_addresses pulls the bare addresses out
 * of a To value, and base64_lines and crlf_lines shape the bodies. The local helpers read that
 * text back: header_block cuts the head off at the first blank line, decode_base64 reverses the
 * body encoding, header_lines splits the head into lines, and unfolded joins a folded header the
 * way a mail reader would. sample gives every test the same message, so the expected header block
 * is fully predictable.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "platform/mail/message.hpp"

namespace {

using namespace pos::mail;

// Everything before the first CRLF CRLF; if there is none, find gives npos and substr returns the
// whole text.
std::string header_block(const std::string& msg) { return msg.substr(0, msg.find("\r\n\r\n")); }

// Gathers 6 bits per alphabet character and emits a byte whenever 8 or more are buffered, so four
// characters (24 bits) give three bytes. CR, LF and '=' padding are not in the alphabet and are
// skipped, which lets a multi-line body decode in one call. Leftover bits under 8 at the end are
// dropped.
std::string decode_base64(const std::string& text) {
  static const std::string alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  unsigned buf = 0;
  int bits = 0;
  for (char c : text) {
    auto pos = alphabet.find(c);
    if (pos == std::string::npos) continue;
    buf = (buf << 6) | static_cast<unsigned>(pos);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out += static_cast<char>((buf >> bits) & 0xff);
    }
  }
  return out;
}

Message sample() {
  Message m;
  m.from = "sender@example.test";
  m.to = "to@example.test";
  m.subject = "Invoice";
  m.text = "line one\nline two";
  // Fixed Date and Message-ID values let the expected header block below be written out in full.
  m.date = "Mon, 14 Dec 2026 17:00:00 +0000";
  m.message_id = "<fixed@example.test>";
  return m;
}

TEST(MailMessage, HeadersComeInOrderAndOnlyTheTextPartWithoutHtml) {
  std::string msg = build_message(sample());
  std::string head = header_block(msg);
  // rfind(x, 0) == 0 is a starts-with test: the head must open with these seven headers in this
  // order, with only the boundary value left open.
  EXPECT_EQ(head.rfind("Subject: Invoice\r\nFrom: sender@example.test\r\nTo: to@example.test\r\n"
                       "Date: Mon, 14 Dec 2026 17:00:00 +0000\r\nMessage-ID: <fixed@example.test>\r\n"
                       "MIME-Version: 1.0\r\nContent-Type: multipart/alternative; boundary=",
                       0),
            0u)
      << head;
  // With no html set there is no HTML part at all, and the ASCII text is labelled us-ascii and
  // sent as base64.
  EXPECT_EQ(msg.find("text/html"), std::string::npos);
  EXPECT_NE(msg.find("Content-Type: text/plain; charset=us-ascii\r\nContent-Transfer-Encoding: base64"),
            std::string::npos);
  // The text travels with CRLF line ends.
  auto body_start = msg.find("base64\r\n\r\n") + 10;
  // The 10 skips "base64" and the CRLF CRLF after it; the body runs to the next boundary line,
  // which begins with CRLF and two dashes. The LF in the text must come back as CRLF.
  EXPECT_EQ(decode_base64(msg.substr(body_start, msg.find("\r\n--", body_start) - body_start)),
            "line one\r\nline two");
  // Every line of the message ends with CRLF: no bare LF anywhere.
  for (std::size_t i = msg.find('\n'); i != std::string::npos; i = msg.find('\n', i + 1)) ASSERT_EQ(msg[i - 1], '\r');
}

TEST(MailMessage, NonAsciiHeadersBecomeEncodedWordsAndBodiesUtf8) {
  Message m = sample();
  // A non-ASCII subject long enough to need more than one encoded word.
  m.subject = std::string("فاتورة شراء رقم ١٢٣ من المورد الرئيسي للمطعم");
  m.to = "محمد علي <mo@example.test>, plain@example.test";
  m.text = "مرحبا";
  m.html = "<p>مرحبا</p>";
  std::string msg = build_message(m);
  std::string head = header_block(msg);
  EXPECT_NE(head.find("Subject: =?UTF-8?B?"), std::string::npos);
  EXPECT_NE(head.find("To: =?UTF-8?B?"), std::string::npos);
  // Only the display name is encoded; the bracketed address and the plain second address stay
  // readable.
  EXPECT_NE(head.find("?= <mo@example.test>, plain@example.test"), std::string::npos);
  // Long texts are folded into several words, none longer than 75 characters.
  for (std::size_t at = head.find("=?UTF-8?B?"); at != std::string::npos; at = head.find("=?UTF-8?B?", at + 1))
    EXPECT_LE(head.find("?=", at + 10) + 2 - at, 75u);
  EXPECT_NE(msg.find("Content-Type: text/plain; charset=utf-8"), std::string::npos);
  EXPECT_NE(msg.find("Content-Type: text/html; charset=utf-8"), std::string::npos);
  // The text part comes before the HTML part inside the alternative container.
  EXPECT_LT(msg.find("text/plain"), msg.find("text/html"));
}

TEST(MailMessage, AttachmentsMakeAMixedMessageOfPdfParts) {
  Message m = sample();
  m.html = "<b>x</b>";
  // The first name ends in .txt and its six bytes include a NUL, so the length is given
  // explicitly; the second name is non-ASCII and holds quotes.
  m.attachments = {{"invoice.txt", std::string("%PDF\0\x01", 6)}, {"فاتورة \"1\".pdf", "abc"}};
  std::string msg = build_message(m);
  // With attachments the outer container is multipart/mixed, holding the alternative part first
  // and the attachments after it.
  EXPECT_NE(header_block(msg).find("Content-Type: multipart/mixed; boundary="), std::string::npos);
  EXPECT_NE(msg.find("Content-Type: multipart/alternative; boundary="), std::string::npos);
  // Each attachment is labelled application/pdf, whatever its file name says.
  EXPECT_NE(msg.find("Content-Type: application/pdf\r\nContent-Disposition: attachment; filename=\"invoice.txt\""),
            std::string::npos);
  // A non-ASCII file name is given as a filename* parameter in RFC 2231 form: UTF-8 bytes,
  // percent-encoded.
  EXPECT_NE(msg.find("filename*=UTF-8''%D9%81"), std::string::npos);
  EXPECT_LT(msg.find("multipart/alternative"), msg.find("application/pdf"));
}

TEST(MailMessage, ControlCharactersInHeaderValuesAreRefused) {
  // The unary + turns each captureless lambda into a plain function pointer, so the braced list
  // has one element type to loop over.
  for (auto change : {+[](Message& m) { m.subject = "Hi\r\nBcc: x@evil.test"; },
                      +[](Message& m) { m.to = "a@b.test\nBcc: x@evil.test"; },
                      +[](Message& m) { m.from = "a@b.test\r"; },
                      +[](Message& m) { m.subject = std::string("nul\0byte", 8); },
                      +[](Message& m) { m.subject = "tab\there"; }}) {
    Message m = sample();
    change(m);
    // A CR, LF, NUL or tab in any header value makes build_message throw rather than build.
    EXPECT_THROW(build_message(m), MessageError);
  }
}

TEST(MailMessage, EnvelopeAddressesComeFromTheHeader) {
  EXPECT_EQ(envelope_addresses("a@b.test"), (std::vector<std::string>{"a@b.test"}));
  // A comma inside a quoted display name does not split the list, and a comma without a blank
  // after it still does.
  EXPECT_EQ(envelope_addresses("\"Doe, John\" <j@d.test>, محمد <m@d.test>,x@y.test"),
            (std::vector<std::string>{"j@d.test", "m@d.test", "x@y.test"}));
  // An empty or blank-only list, a blank inside a bare address and an unclosed angle bracket are
  // all refused.
  EXPECT_THROW(envelope_addresses(""), MessageError);
  EXPECT_THROW(envelope_addresses(" , "), MessageError);
  EXPECT_THROW(envelope_addresses("a b@c.test"), MessageError);
  EXPECT_THROW(envelope_addresses("Name <a@b.test"), MessageError);
}

TEST(MailMessage, Base64LinesAreShortAndCrlfEnded) {
  std::string data(200, 'x');
  // 200 bytes make 268 base64 characters; with at most 76 per line that is four or more lines, and
  // each must end with CRLF, the last one too, or the ASSERT fails.
  std::string lines = base64_lines(data);
  EXPECT_EQ(decode_base64(lines), data);
  for (std::size_t start = 0; start < lines.size();) {
    auto end = lines.find("\r\n", start);
    ASSERT_NE(end, std::string::npos);
    EXPECT_LE(end - start, 76u);
    start = end + 2;
  }
  // LF, CRLF and a lone CR all become CRLF, and no CRLF is added at the end.
  EXPECT_EQ(crlf_lines("a\nb\r\nc\rd"), "a\r\nb\r\nc\r\nd");
}

// The header lines of a message, each without its CRLF.
std::vector<std::string> header_lines(const std::string& msg) {
  std::vector<std::string> out;
  const std::string head = header_block(msg);
  // The bound is <= and end is capped at the size so the last line, which has no CRLF after it, is
  // still taken. An empty head yields one empty line.
  for (std::size_t start = 0; start <= head.size();) {
    auto end = std::min(head.find("\r\n", start), head.size());
    out.push_back(head.substr(start, end - start));
    start = end + 2;
  }
  return out;
}

// The value of a header as a reader unfolds it (CRLF before a blank removed).
std::string unfolded(const std::string& msg, const std::string& name) {
  // Appending CRLF makes the last header end the same way as the others.
  const std::string head = header_block(msg) + "\r\n";
  auto start = head.find(name + ": ");
  if (start == std::string::npos) return "<missing>";
  start += name.size() + 2;
  std::string value;
  for (std::size_t i = start; i < head.size(); ++i) {
    if (head.compare(i, 2, "\r\n") == 0) {
      // A CRLF followed by a blank is a fold: this ++i and the loop's ++i step over CR and LF and
      // keep the blank, so "a", CRLF, " b" reads as "a b". Any other CRLF ends the value.
      if (i + 2 < head.size() && head[i + 2] == ' ') {
        ++i;
        continue;
      }
      break;
    }
    value += head[i];
  }
  return value;
}

TEST(MailMessage, LongHeadersAreFoldedWithinTheLineLimits) {
  std::string words;
  // word0 to word149 joined by blanks, far more than one line holds.
  for (int i = 0; i < 150; ++i) words += (i ? " " : "") + std::string("word") + std::to_string(i);
  std::string recipients;
  // Odd indexes join with comma and blank, even ones with a bare comma, so folding must also cope
  // with no blank after a comma.
  for (int i = 0; i < 60; ++i) recipients += std::string(i ? (i % 2 ? ", " : ",") : "") + "customer" + std::to_string(i) + "@example.test";
  struct Case {
    const char* what;
    std::string subject;
    std::string to;
  };
  const std::vector<Case> cases{
      {"a long ASCII subject", words, "to@example.test"},
      {"one ASCII word of 1200 characters", std::string(1200, 'x'), "to@example.test"},
      {"60 recipients, some without a blank after the comma", "Invoice", recipients},
      {"a long Arabic subject", std::string(80, 'a') + " فاتورة شراء رقم ١٢٣ من المورد الرئيسي للمطعم ومعها بنود كثيرة",
       "محمد <m@example.test>"},
  };
  for (const auto& c : cases) {
    Message m = sample();
    m.subject = c.subject;
    m.to = c.to;
    const std::string msg = build_message(m);
    for (const auto& line : header_lines(msg)) {
      // Every header line, folded or not, stays within kPreferredLine and is not made of blanks
      // only.
      EXPECT_LE(line.size(), kPreferredLine) << c.what << ": " << line.substr(0, 100);
      EXPECT_NE(line.find_first_not_of(' '), std::string::npos) << c.what << ": a line of blanks";
    }
    // Addresses are compared as lists, since folding may change the blanks between them.
    EXPECT_EQ(envelope_addresses(unfolded(msg, "To")), envelope_addresses(c.to)) << c.what;
    if (c.subject == words) {
      // Folding at blanks loses nothing, so the ASCII subject unfolds to exactly what was set.
      EXPECT_EQ(unfolded(msg, "Subject"), words);
    }
  }
  // Nothing to fold at: a single address that no line can hold is refused.
  Message m = sample();
  m.to = std::string(1000, 'a') + "@example.test";
  EXPECT_THROW(build_message(m), MessageError);
}

}  // namespace
