#pragma once
// The text of one mail message (MIME), built by our own code so that it can be
// checked without a mail server: headers Subject, From, To, Date, Message-ID and
// MIME-Version; text/plain then text/html in multipart/alternative; attachments
// beside it in multipart/mixed. Every part is base64 with CRLF line ends.
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace pos::mail {

// A header value or address that cannot go into a message.
class MessageError : public std::invalid_argument {
 public:
  using std::invalid_argument::invalid_argument;
};

struct Message {
  std::string from;
  std::string to;  // one address or several, as a To header holds them
  std::string subject;
  std::string text;
  std::string html;  // empty: no HTML part
  // File name and bytes; each is sent as application/pdf.
  std::vector<std::pair<std::string, std::string>> attachments;
  std::string date;        // RFC 5322 date; empty: now
  std::string message_id;  // "<...>"; empty: a random one
};

// True when the text holds CR, LF or any other control character (a header
// value with one could start a header of its own).
bool has_control_characters(std::string_view text);

// Throws MessageError naming `what` when the value holds a control character.
void check_header_value(std::string_view what, std::string_view value);

// Header lines keep to 78 characters where a blank allows and never pass 998.
inline constexpr std::size_t kPreferredLine = 78;
inline constexpr std::size_t kLongestLine = 998;

// "=?UTF-8?B?...?=" words (each at most 75 characters, split between
// characters, one blank apart) when the text is not plain ASCII or holds a word
// too long for one header line; the text itself otherwise.
std::string encode_header_text(std::string_view text);

// An address header: the entries one ", " apart, each display name encoded as
// above, addresses unchanged.
std::string encode_address_header(std::string_view addresses);

// "Name: value" and its CRLF, folded before blanks of the value so that lines
// keep to kPreferredLine where they can. Throws MessageError when a line would
// still pass kLongestLine.
std::string fold_header(std::string_view name, std::string_view value);

// The bare addresses of a From or To header ("Name <a@b>, c@d" -> a@b, c@d).
// Throws MessageError when none is found.
std::vector<std::string> envelope_addresses(std::string_view header);

// Base64 in lines of 76 characters, each ended by CRLF.
std::string base64_lines(std::string_view bytes);

// Line ends made CRLF (a lone CR or LF becomes CRLF).
std::string crlf_lines(std::string_view text);

std::string rfc5322_date_now();

// The whole message, headers and body, with CRLF line ends. Throws
// MessageError when from, to or subject holds a control character.
std::string build_message(const Message& message);

}  // namespace pos::mail
