#pragma once
// WebSocket framing (RFC 6455) for the server side: an incremental reader of the
// frames a client sends and the headers of the frames the server writes. The
// reader never trusts a declared length: a frame or message longer than the limit
// is refused from its header, and payload memory grows only with bytes received.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace pos::realtime::ws {

enum class Opcode : std::uint8_t { continuation = 0x0, text = 0x1, binary = 0x2, close = 0x8, ping = 0x9, pong = 0xA };

// Close codes the server sends.
inline constexpr std::uint16_t kNormalClosure = 1000;
inline constexpr std::uint16_t kProtocolError = 1002;
inline constexpr std::uint16_t kMessageTooBig = 1009;

struct Event {
  enum Kind { text, binary, ping, pong, close, error } kind;
  std::string data;        // the message, ping/pong payload or close reason
  std::uint16_t code = 0;  // close: the client's code (0 when none); error: the code to close with
};

class FrameReader {
 public:
  explicit FrameReader(std::size_t max_message) : max_message_(max_message) {}

  // Appends the complete events found in `bytes`. After an error (or a close) the
  // reader is done and ignores further bytes.
  void feed(std::string_view bytes, std::vector<Event>& out);
  bool done() const { return done_; }

 private:
  bool parse_header(std::vector<Event>& out);
  void finish_frame(std::vector<Event>& out);
  void fail(std::uint16_t code, const char* why, std::vector<Event>& out);

  const std::size_t max_message_;
  bool done_ = false;

  unsigned char header_[14];
  std::size_t header_have_ = 0;
  bool in_payload_ = false;

  // The frame being read.
  bool fin_ = false;
  Opcode opcode_ = Opcode::continuation;
  unsigned char mask_[4] = {};
  std::uint64_t remaining_ = 0;
  std::size_t mask_offset_ = 0;
  std::string control_;  // payload of a control frame

  // The data message being assembled, possibly over several frames.
  bool in_message_ = false;
  Opcode message_opcode_ = Opcode::text;
  std::string message_;
};

// Header of one unfragmented, unmasked server frame carrying `payload_size` bytes.
std::string frame_header(Opcode opcode, std::size_t payload_size);
// A whole close frame with its code.
std::string close_frame(std::uint16_t code);

// The Sec-WebSocket-Accept value is computed by the HTTP layer (it owns SHA-1).

}  // namespace pos::realtime::ws
