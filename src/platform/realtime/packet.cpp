/*
 * Turns raw transport text into Engine.IO and Socket.IO packets and back, and holds the small
 * parsing helpers the transports share. An incoming WebSocket frame or polling body is split into
 * Engine.IO packets by split_payload and decode_eio. A MESSAGE's text is then parsed by
 * decode_sio, which throws std::invalid_argument on anything malformed rather than returning a
 * partial packet. Outgoing packets are built as finished strings by the encode_ functions, and
 * those that carry JSON serialise through dump_json. Query parsing, the Origin check, console
 * escaping and error bodies are independent of one another and keep no state.
 */
#include "platform/realtime/packet.hpp"

#include <algorithm>
#include <array>
#include <cctype>
#include <stdexcept>

namespace pos::realtime {

std::optional<EioPacket> decode_eio(std::string_view text) {
  // The type must be one digit from '0' to '6', so a binary packet starting with 'b' gives
  // nullopt. The cast keeps the character itself because EioType's values are the digit
  // characters. The data views the caller's text and lives only as long as that text.
  if (text.empty() || text[0] < '0' || text[0] > '6') return std::nullopt;
  return EioPacket{static_cast<EioType>(text[0]), text.substr(1)};
}

const char* eio_type_name(EioType type) {
  switch (type) {
    case EioType::open: return "OPEN";
    case EioType::close: return "CLOSE";
    case EioType::ping: return "PING";
    case EioType::pong: return "PONG";
    case EioType::message: return "MESSAGE";
    case EioType::upgrade: return "UPGRADE";
    case EioType::noop: return "NOOP";
  }
  return "UNKNOWN";
}

std::vector<std::string_view> split_payload(std::string_view payload) {
  std::vector<std::string_view> packets;
  std::size_t start = 0;
  for (;;) {
    // Every separator starts a new packet, so "4a\x1e4b" gives "4a" and "4b". An empty payload
    // gives one empty packet and a trailing separator gives an empty last one, and decode_eio
    // refuses those empty pieces.
    std::size_t end = payload.find(payload_separator, start);
    if (end == std::string_view::npos) {
      packets.push_back(payload.substr(start));
      return packets;
    }
    packets.push_back(payload.substr(start, end - start));
    start = end + 1;
  }
}

namespace {

// Names the client library keeps for itself; an event by one of them is a forged packet.
bool reserved_event(const std::string& name) {
  // Compared by exact, case-sensitive string match against each of the six names.
  static const std::array<const char*, 6> names = {"connect",       "connect_error", "disconnect",
                                                   "disconnecting", "newListener",   "removeListener"};
  return std::any_of(names.begin(), names.end(), [&](const char* n) { return name == n; });
}

[[noreturn]] void malformed(const std::string& why) { throw std::invalid_argument(why); }

}  // namespace

// Reads, in this order, the type, an optional namespace, an optional acknowledgement id and
// optional JSON. For example "2/chat,7[\"say\",1]" gives an event in "/chat" with id 7 and data
// ["say",1].
SioPacket decode_sio(std::string_view text) {
  if (text.empty()) malformed("empty packet");
  char t = text[0];
  if (t < '0' || t > '6') malformed("unknown packet type");
  SioPacket p;
  p.type = static_cast<SioType>(t - '0');
  if (p.type == SioType::binary_event || p.type == SioType::binary_ack)
    malformed("binary packets are not supported");

  std::size_t i = 1;
  // A namespace runs from '/' to the first comma, or to the end when there is none. Without a
  // leading '/' the default "/" of SioPacket stays.
  if (i < text.size() && text[i] == '/') {
    std::size_t comma = text.find(',', i);
    if (comma == std::string_view::npos) {
      p.nsp = std::string(text.substr(i));
      i = text.size();
    } else {
      p.nsp = std::string(text.substr(i, comma - i));
      i = comma + 1;
    }
  }

  std::size_t digits = 0;
  std::uint64_t id = 0;
  // At most 15 digits are read, so the largest id, fifteen nines, fits in 64 bits without
  // overflow.
  while (i + digits < text.size() && std::isdigit(static_cast<unsigned char>(text[i + digits]))) {
    // Ids come from a counter in the client; anything this long is not one.
    if (digits == 15) malformed("acknowledgement id too long");
    id = id * 10 + static_cast<std::uint64_t>(text[i + digits] - '0');
    ++digits;
  }
  if (digits > 0) p.id = id;
  i += digits;

  // Whatever follows the id must be one JSON value. An empty rest leaves data null, which connect
  // and disconnect accept.
  if (i < text.size()) {
    auto data = read_json(text.substr(i));
    // Too deep a payload is refused like any other that is no JSON: the connection closes.
    if (!data) malformed("payload is no JSON within the depth limit");
    p.data = std::move(*data);
  }

  // Each type's payload shape is checked after parsing, so well-formed JSON of the wrong shape is
  // still refused.
  switch (p.type) {
    case SioType::connect:
      if (!p.data.is_null() && !p.data.is_object()) malformed("connect payload must be an object");
      break;
    case SioType::disconnect:
      if (!p.data.is_null()) malformed("disconnect carries no payload");
      break;
    case SioType::event:
      if (!p.data.is_array() || p.data.empty() || !p.data[0].is_string())
        malformed("event payload must be an array starting with the event name");
      if (reserved_event(p.data[0].get<std::string>())) malformed("reserved event name");
      break;
    case SioType::ack:
      if (!p.data.is_array()) malformed("ack payload must be an array");
      if (!p.id) malformed("ack without id");
      break;
    default:
      break;
  }
  return p;
}

std::string dump_json(const Json& value) {
  return value.dump(-1, ' ', false, Json::error_handler_t::replace);
}

std::string encode_event(const std::string& event, const Json& data) {
  Json args = Json::array({event, data});
  // The "4" makes it an Engine.IO MESSAGE and the "2" a Socket.IO EVENT, so encode_event("tick",
  // 5) gives 42["tick",5].
  return "42" + dump_json(args);
}

std::string encode_ack(std::uint64_t id, const Json& data) {
  // The payload is wrapped in a one-element array: id 7 with {"ok":true} gives 437[{"ok":true}].
  return "43" + std::to_string(id) + dump_json(Json::array({data}));
}

std::string encode_empty_ack(std::uint64_t id) { return "43" + std::to_string(id) + "[]"; }

std::string encode_connect(const std::string& sio_sid) {
  return "40" + dump_json(Json{{"sid", sio_sid}});
}

std::string encode_connect_error(const std::string& nsp, const std::string& message) {
  std::string out = "44";
  // The default namespace stays implicit and any other is written before a comma, so "/x" gives
  // 44/x,{"message":...}.
  if (nsp != "/") out += nsp + ",";
  return out + dump_json(Json{{"message", message}});
}

namespace {

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::string percent_decode(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    // A '%' needs two hex digits after it; otherwise, as in "%zz", it is kept as is. '+' becomes a
    // space, as in form encoding.
    if (s[i] == '%' && i + 2 < s.size()) {
      int hi = hex_value(s[i + 1]), lo = hex_value(s[i + 2]);
      if (hi >= 0 && lo >= 0) {
        out.push_back(static_cast<char>(hi * 16 + lo));
        i += 2;
        continue;
      }
    }
    out.push_back(s[i] == '+' ? ' ' : s[i]);
  }
  return out;
}

std::string lower(std::string_view s) {
  std::string out(s);
  std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return std::tolower(c); });
  return out;
}

// Splits "host[:port]" (IPv6 literals in brackets); port empty when absent.
std::pair<std::string, std::string> split_host_port(std::string_view hp) {
  // The last ':' is used so IPv6 colons stay in the host: "[::1]:8080" splits into "[::1]" and
  // "8080". In "[::1]" the last colon comes before ']', so there is no port.
  std::size_t colon = hp.rfind(':');
  std::size_t bracket = hp.rfind(']');
  if (colon == std::string_view::npos || (bracket != std::string_view::npos && colon < bracket))
    return {lower(hp), ""};
  return {lower(hp.substr(0, colon)), std::string(hp.substr(colon + 1))};
}

}  // namespace

std::map<std::string, std::string> parse_query(std::string_view query) {
  std::map<std::string, std::string> out;
  while (!query.empty()) {
    std::size_t amp = query.find('&');
    std::string_view pair = query.substr(0, amp);
    query = amp == std::string_view::npos ? std::string_view{} : query.substr(amp + 1);
    if (pair.empty()) continue;
    std::size_t eq = pair.find('=');
    std::string name = percent_decode(pair.substr(0, eq));
    std::string value = eq == std::string_view::npos ? "" : percent_decode(pair.substr(eq + 1));
    out.emplace(std::move(name), std::move(value));  // the first of a repeated name wins
  }
  return out;
}

bool origin_matches_host(std::string_view origin, std::string_view host) {
  std::size_t scheme_end = origin.find("://");
  if (scheme_end == std::string_view::npos || host.empty()) return false;
  // The scheme is compared case-insensitively, and only http passes.
  if (lower(origin.substr(0, scheme_end)) != "http") return false;
  std::string_view rest = origin.substr(scheme_end + 3);
  if (rest.find('/') != std::string_view::npos) return false;  // an Origin has no path

  auto [origin_host, origin_port] = split_host_port(rest);
  auto [host_name, host_port] = split_host_port(host);
  if (origin_port.empty()) origin_port = "80";
  if (host_port.empty()) host_port = "80";
  return !origin_host.empty() && origin_host == host_name && origin_port == host_port;
}

std::string log_text(std::string_view text, std::size_t limit) {
  // Example: with limit 400, a 1000-byte text keeps at most its first 400 bytes, fewer if byte 400
  // falls inside a UTF-8 character. Those bytes are escaped and then followed by "... (1000
  // bytes)".
  std::size_t cut = text.size();
  if (cut > limit) {
    cut = limit;
    // Step back over UTF-8 continuation bytes so the line stays valid text.
    while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;
  }
  std::string out;
  out.reserve(cut + 32);
  static const char hex[] = "0123456789abcdef";
  for (std::size_t i = 0; i < cut; ++i) {
    unsigned char c = static_cast<unsigned char>(text[i]);
    if (c == '\n') {
      out += "\\n";
    } else if (c == '\r') {
      out += "\\r";
    } else if (c < 0x20 || c == 0x7f) {
      out += "\\x";
      out.push_back(hex[c >> 4]);
      out.push_back(hex[c & 15]);
    } else {
      out.push_back(static_cast<char>(c));
    }
  }
  if (cut < text.size()) out += "... (" + std::to_string(text.size()) + " bytes)";
  return out;
}

std::string eio_error_body(EioError code) {
  const char* message = "Bad request";
  switch (code) {
    case EioError::unknown_transport: message = "Transport unknown"; break;
    case EioError::unknown_sid: message = "Session ID unknown"; break;
    case EioError::bad_handshake_method: message = "Bad handshake method"; break;
    case EioError::bad_request: message = "Bad request"; break;
    case EioError::forbidden: message = "Forbidden"; break;
    case EioError::unsupported_protocol_version: message = "Unsupported protocol version"; break;
  }
  // Example: EioError::unknown_sid gives {"code":1,"message":"Session ID unknown"}, where the code
  // is the enum's value.
  return dump_json(Json{{"code", static_cast<int>(code)}, {"message", message}});
}

}  // namespace pos::realtime
