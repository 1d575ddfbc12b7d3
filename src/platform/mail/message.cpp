/*
 * Builds a whole mail message as text. Header values are refused first when they hold control
 * characters. The subject and non-ASCII display names may then become base64 encoded-words, and
 * each header is folded on blanks to line limits. The plain and optional HTML bodies become base64
 * parts of a multipart/alternative. When there are attachments, that part is nested inside a
 * multipart/mixed after them. `envelope_addresses` pulls the bare addresses out of a header; it
 * also supplies the domain of a generated Message-ID.
 */
#include "platform/mail/message.hpp"

#include <algorithm>
#include <array>
#include <cctype>
#include <cstdio>
#include <ctime>

#include "platform/crypto/crypto.hpp"

namespace pos::mail {

namespace {

constexpr std::string_view kCrlf = "\r\n";

bool is_ascii(std::string_view text) {
  for (unsigned char c : text)
    if (c >= 0x80) return false;
  return true;
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// Splits an address list at commas that stand outside quotes and angle brackets.
std::vector<std::string_view> split_addresses(std::string_view list) {
  std::vector<std::string_view> out;
  bool quoted = false;
  int angle = 0;
  std::size_t start = 0;
  for (std::size_t i = 0; i < list.size(); ++i) {
    char c = list[i];
    // Inside quotes a backslash skips the next character, so an escaped quote does not end the
    // quoted name.
    if (c == '\\' && quoted) {
      ++i;
    } else if (c == '"') {
      quoted = !quoted;
    } else if (!quoted && c == '<') {
      ++angle;
    } else if (!quoted && c == '>' && angle > 0) {
      --angle;
    } else if (!quoted && angle == 0 && c == ',') {
      out.push_back(list.substr(start, i - start));
      start = i + 1;
    }
  }
  // The last piece is always pushed, so an empty list yields one empty view; callers skip empty
  // entries.
  out.push_back(list.substr(start));
  return out;
}

// The length of the UTF-8 sequence that starts with this byte (1 for stray bytes).
std::size_t utf8_length(unsigned char lead) {
  // Continuation bytes (0x80 to 0xBF) fall through to 1, like any stray byte.
  if (lead >= 0xF0) return 4;
  if (lead >= 0xE0) return 3;
  if (lead >= 0xC0) return 2;
  return 1;
}

std::string charset_of(std::string_view text) { return is_ascii(text) ? "us-ascii" : "utf-8"; }

std::string text_part(std::string_view type, std::string_view text) {
  std::string out;
  out += "Content-Type: " + std::string(type) + "; charset=" + charset_of(text) + "\r\n";
  out += "Content-Transfer-Encoding: base64\r\n\r\n";
  // Lone CR, lone LF and CRLF all become CRLF before encoding, so the decoded body always has CRLF
  // line ends.
  out += base64_lines(crlf_lines(text));
  return out;
}

// A file name for the Content-Disposition header: quoted when plain ASCII,
// RFC 2231 percent-encoded otherwise; control characters become "_".
std::string filename_parameter(std::string_view name) {
  std::string clean;
  // Control characters are replaced before the form is chosen, so a tab or line break can never
  // reach the header.
  for (unsigned char c : name) clean += (c < 0x20 || c == 0x7f) ? '_' : static_cast<char>(c);
  if (is_ascii(clean)) {
    std::string quoted = "\"";
    for (char c : clean) {
      if (c == '"' || c == '\\') quoted += '\\';
      quoted += c;
    }
    return "filename=" + quoted + "\"";
  }
  static constexpr char hex[] = "0123456789ABCDEF";
  std::string encoded = "filename*=UTF-8''";
  for (unsigned char c : clean) {
    // Only ASCII letters, digits and ".-_" stay as they are; for example, the two UTF-8 bytes of
    // "é" become "%C3%A9".
    if (std::isalnum(c) || c == '.' || c == '-' || c == '_') {
      encoded += static_cast<char>(c);
    } else {
      encoded += '%';
      encoded += hex[c >> 4];
      encoded += hex[c & 15];
    }
  }
  return encoded;
}

std::string attachment_part(const std::string& name, std::string_view bytes) {
  std::string out;
  // Every attachment is labelled a PDF, whatever its bytes hold.
  out += "Content-Type: application/pdf\r\n";
  out += "Content-Disposition: attachment; " + filename_parameter(name) + "\r\n";
  out += "Content-Transfer-Encoding: base64\r\n\r\n";
  out += base64_lines(bytes);
  return out;
}

std::string multipart(std::string_view subtype, const std::string& boundary, const std::vector<std::string>& parts) {
  // Each part already ends in CRLF, so every "--boundary" delimiter starts its own line. The
  // string opens with this Content-Type header and a blank line, so it can end a header block.
  std::string out = "Content-Type: multipart/" + std::string(subtype) + "; boundary=\"" + boundary + "\"\r\n\r\n";
  for (const auto& part : parts) out += "--" + boundary + "\r\n" + part;
  out += "--" + boundary + "--\r\n";
  return out;
}

std::string message_id_for(std::string_view from) {
  std::string domain = "localhost";
  try {
    auto addresses = envelope_addresses(from);
    // The address list is never empty here, because `envelope_addresses` throws instead. A sender
    // that fails to parse, or has nothing after its last '@', leaves the domain as "localhost".
    auto at = addresses.front().rfind('@');
    if (at != std::string::npos && at + 1 < addresses.front().size()) domain = addresses.front().substr(at + 1);
  } catch (const MessageError&) {
  }
  return "<" + crypto::random_token(16) + "@" + domain + ">";
}

}  // namespace

bool has_control_characters(std::string_view text) {
  for (unsigned char c : text)
    if (c < 0x20 || c == 0x7f) return true;
  return false;
}

void check_header_value(std::string_view what, std::string_view value) {
  if (has_control_characters(value))
    throw MessageError(std::string(what) + " must not contain line breaks or control characters");
}

std::string encode_header_text(std::string_view text) {
  // A word that cannot fit on a folded line goes encoded, which splits it.
  std::size_t longest_word = 0;
  // The bound `<=` also measures the last word. For "ab cd", the blanks found are at 2 and then
  // the end (5), so the longest word is 2.
  for (std::size_t at = 0; at <= text.size();) {
    std::size_t blank = std::min(text.find(' ', at), text.size());
    longest_word = std::max(longest_word, blank - at);
    at = blank + 1;
  }
  // Any non-ASCII text, or any word within 32 characters of `kLongestLine`, sends the whole text
  // encoded.
  if (is_ascii(text) && longest_word < kLongestLine - 32) return std::string(text);
  // 42 bytes give 56 base64 characters: 68 with "=?UTF-8?B?" and "?=", so even
  // the first word fits beside "Subject: " within 78.
  constexpr std::size_t kChunk = 42;
  std::string out;
  std::size_t i = 0;
  while (i < text.size()) {
    std::size_t end = i;
    while (end < text.size()) {
      std::size_t len = utf8_length(static_cast<unsigned char>(text[end]));
      // A chunk ends before any UTF-8 character that would take it past 42 bytes, so no character
      // is split. For 100 ASCII bytes the chunks are 42, 42 and 16.
      if (end + len - i > kChunk) break;
      end += len;
    }
    if (end == i) end = std::min(text.size(), i + kChunk);
    // The blanks between encoded words give `fold_header` places to break, and readers drop them
    // when decoding adjacent words.
    if (!out.empty()) out += " ";
    out += "=?UTF-8?B?" + crypto::base64(text.substr(i, end - i)) + "?=";
    i = end;
  }
  return out;
}

std::string encode_address_header(std::string_view addresses) {
  std::string out;
  for (auto entry : split_addresses(addresses)) {
    entry = trim(entry);
    if (entry.empty()) continue;
    // Entries one blank apart give the folding a place between any two.
    if (!out.empty()) out += ", ";
    auto open = entry.rfind('<');
    // The angle address is never encoded; only a non-ASCII display name before it is.
    if (is_ascii(entry) || open == std::string_view::npos) {
      out += entry;
      continue;
    }
    std::string_view name = trim(entry.substr(0, open));
    // The quotes are dropped because the encoded words take the quoted name's place.
    if (name.size() >= 2 && name.front() == '"' && name.back() == '"') name = name.substr(1, name.size() - 2);
    if (!name.empty()) out += encode_header_text(name) + " ";
    out += entry.substr(open);
  }
  return out;
}

std::string fold_header(std::string_view name, std::string_view value) {
  std::string out(name);
  out += ':';
  // `line` counts the characters on the current output line, starting with "Name:".
  std::size_t line = out.size();
  bool first = true;
  for (std::size_t at = 0; at <= value.size();) {
    std::size_t blank = std::min(value.find(' ', at), value.size());
    std::string_view word = value.substr(at, blank - at);
    at = blank + 1;
    // Folding puts CRLF before a blank; never before the first word, and never
    // leaving a line of blanks alone.
    if (!first && !word.empty() && line + 1 + word.size() > kPreferredLine) {
      out += "\r\n";
      line = 0;
    }
    out += ' ';
    out += word;
    line += 1 + word.size();
    first = false;
    // A single word that passes `kLongestLine` even on a fresh line cannot be folded, so the
    // message is refused.
    if (line > kLongestLine)
      throw MessageError("The " + std::string(name) + " header has a part too long for one line (" +
                         std::to_string(word.size()) + " characters)");
  }
  return out + "\r\n";
}

std::vector<std::string> envelope_addresses(std::string_view header) {
  std::vector<std::string> out;
  for (auto entry : split_addresses(header)) {
    entry = trim(entry);
    if (entry.empty()) continue;
    auto open = entry.rfind('<');
    if (open != std::string_view::npos) {
      // Only the last '<' counts, and its '>' must follow it.
      auto close = entry.find('>', open);
      if (close == std::string_view::npos) throw MessageError("Invalid address: " + std::string(entry));
      entry = trim(entry.substr(open + 1, close - open - 1));
    }
    // A bare address that holds a blank, a bracket or a control character is refused.
    if (entry.empty() || has_control_characters(entry) || entry.find_first_of(" <>") != std::string_view::npos)
      throw MessageError("Invalid address: " + std::string(entry));
    out.emplace_back(entry);
  }
  if (out.empty()) throw MessageError("No recipient address");
  return out;
}

std::string base64_lines(std::string_view bytes) {
  std::string encoded = crypto::base64(bytes);
  std::string out;
  out.reserve(encoded.size() + encoded.size() / 76 * 2 + 2);
  // Each 76-character line, the last included, ends in CRLF; empty input gives empty output.
  for (std::size_t i = 0; i < encoded.size(); i += 76) {
    out.append(encoded, i, 76);
    out += kCrlf;
  }
  return out;
}

std::string crlf_lines(std::string_view text) {
  std::string out;
  out.reserve(text.size() + text.size() / 32);
  for (std::size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (c == '\r') {
      out += kCrlf;
      // For example, "a\r\nb\rc\n" becomes "a\r\nb\r\nc\r\n".
      if (i + 1 < text.size() && text[i + 1] == '\n') ++i;
    } else if (c == '\n') {
      out += kCrlf;
    } else {
      out += c;
    }
  }
  return out;
}

std::string rfc5322_date_now() {
  static constexpr std::array<const char*, 7> days{"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  static constexpr std::array<const char*, 12> months{"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                      "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  // The time is written in UTC with fixed English names, so the process locale cannot change the
  // date.
  std::time_t now = std::time(nullptr);
  std::tm t{};
  gmtime_r(&now, &t);
  char buf[64];
  std::snprintf(buf, sizeof buf, "%s, %02d %s %04d %02d:%02d:%02d +0000", days[t.tm_wday], t.tm_mday,
                months[t.tm_mon], t.tm_year + 1900, t.tm_hour, t.tm_min, t.tm_sec);
  return buf;
}

std::string build_message(const Message& m) {
  // These checks come before any encoding or folding, which rely on values without line breaks. An
  // empty date or message id passes and is filled in below.
  check_header_value("The sender address", m.from);
  check_header_value("The recipient address", m.to);
  check_header_value("The subject", m.subject);
  check_header_value("The date", m.date);
  check_header_value("The message id", m.message_id);

  std::string out;
  out += fold_header("Subject", encode_header_text(m.subject));
  out += fold_header("From", encode_address_header(m.from));
  out += fold_header("To", encode_address_header(m.to));
  out += fold_header("Date", m.date.empty() ? rfc5322_date_now() : m.date);
  out += fold_header("Message-ID", m.message_id.empty() ? message_id_for(m.from) : m.message_id);
  out += "MIME-Version: 1.0\r\n";

  // Base64 never holds "=_", so these boundaries cannot occur inside a part.
  std::vector<std::string> alternatives{text_part("text/plain", m.text)};
  // The plain-text part is always present, even when empty; HTML is added only when given.
  if (!m.html.empty()) alternatives.push_back(text_part("text/html", m.html));
  std::string alternative = multipart("alternative", "=_alt_" + crypto::random_token(12), alternatives);
  // Without attachments the alternative part stands alone. Its Content-Type line is the last
  // header, and its blank line ends the header block.
  if (m.attachments.empty()) return out + alternative;

  std::vector<std::string> mixed{alternative};
  // The alternative part goes first, then one part per attachment in the given order.
  for (const auto& [name, bytes] : m.attachments) mixed.push_back(attachment_part(name, bytes));
  return out + multipart("mixed", "=_mix_" + crypto::random_token(12), mixed);
}

}  // namespace pos::mail
