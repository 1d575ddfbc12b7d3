#pragma once
// Text codec of the two protocol layers: Engine.IO 4 packets and polling payloads,
// Socket.IO 5 packets of the default namespace. Pure functions, no state.
#include "platform/util/json.hpp"

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace pos::realtime {

// Engine.IO packet types; the wire form is the digit.
enum class EioType : char {
  open = '0',
  close = '1',
  ping = '2',
  pong = '3',
  message = '4',
  upgrade = '5',
  noop = '6',
};

struct EioPacket {
  EioType type;
  std::string_view data;  // everything after the type digit
};

// nullopt for an empty packet, an unknown type or a binary ("b...") packet.
std::optional<EioPacket> decode_eio(std::string_view text);
const char* eio_type_name(EioType type);

// A polling payload holds several packets separated by the record separator.
inline constexpr char payload_separator = '\x1e';
std::vector<std::string_view> split_payload(std::string_view payload);

// Socket.IO packet types.
enum class SioType : int {
  connect = 0,
  disconnect = 1,
  event = 2,
  ack = 3,
  connect_error = 4,
  binary_event = 5,
  binary_ack = 6,
};

struct SioPacket {
  SioType type = SioType::event;
  std::string nsp = "/";
  std::optional<std::uint64_t> id;  // acknowledgement id
  Json data;                        // null when the packet carries none
};

// Decodes the text of an Engine.IO MESSAGE. Throws std::invalid_argument with the
// reason when the text is not a well-formed Socket.IO packet; binary packets are
// refused there too, since their attachments would follow as separate frames.
SioPacket decode_sio(std::string_view text);

// Engine.IO MESSAGE packets carrying Socket.IO packets: the exact text sent to a
// client, ready to be shared between clients.
std::string encode_event(const std::string& event, const Json& data);
std::string encode_ack(std::uint64_t id, const Json& data);
std::string encode_empty_ack(std::uint64_t id);  // an acknowledgement without arguments
std::string encode_connect(const std::string& sio_sid);
std::string encode_connect_error(const std::string& nsp, const std::string& message);

// Serialises JSON the way every outgoing packet does: compact, UTF-8, invalid
// sequences replaced rather than thrown.
std::string dump_json(const Json& value);

// Query string of a transport request: names and values percent-decoded.
std::map<std::string, std::string> parse_query(std::string_view query);

// True when an Origin header ("http://host:port") names this server: plain HTTP
// (the only scheme it speaks: an https:// page is another origin) and the same
// host and port as the Host header of the request.
bool origin_matches_host(std::string_view origin, std::string_view host);

// Packet text made fit for one console line: control characters escaped, long text
// cut (at a character boundary) with the full size noted.
std::string log_text(std::string_view text, std::size_t limit = 400);

// Engine.IO's error answers to a transport request.
enum class EioError : int {
  unknown_transport = 0,
  unknown_sid = 1,
  bad_handshake_method = 2,
  bad_request = 3,
  forbidden = 4,
  unsupported_protocol_version = 5,
};
std::string eio_error_body(EioError code);

}  // namespace pos::realtime
