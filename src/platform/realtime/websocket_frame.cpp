/*
 * Decodes the frames a client sends over a WebSocket, byte by byte, and builds the frame headers
 * the server writes. feed() accepts input in any chunking. It gathers each header into a fixed
 * buffer until parse_header accepts it, then unmasks the payload into message_ for data frames or
 * control_ for control frames. finish_frame turns each complete frame into events. Data messages
 * accumulate across continuation frames until their final fragment. A protocol breach or a close
 * frame sets done_, after which feed ignores any further input.
 */
#include "platform/realtime/websocket_frame.hpp"

#include <algorithm>

namespace pos::realtime::ws {

namespace {
// Opcodes 0x8 and above have bit 3 set: close, ping and pong.
bool is_control(Opcode op) { return (static_cast<std::uint8_t>(op) & 0x8) != 0; }

// Accepts continuation, text and binary (0 to 2) and close, ping and pong (8 to 10); any other
// opcode is refused.
bool known(std::uint8_t op) { return op <= 0x2 || (op >= 0x8 && op <= 0xA); }
}  // namespace

void FrameReader::fail(std::uint16_t code, const char* why, std::vector<Event>& out) {
  done_ = true;
  message_.clear();
  // Also frees the memory held by a partly received message.
  message_.shrink_to_fit();
  out.push_back(Event{Event::error, why, code});
}

void FrameReader::feed(std::string_view bytes, std::vector<Event>& out) {
  while (!done_ && !bytes.empty()) {
    if (!in_payload_) {
      // Copies only as much as the header buffer still has room for; bytes beyond the real header
      // are given back below.
      std::size_t take = std::min(bytes.size(), sizeof header_ - header_have_);
      std::copy_n(bytes.data(), take, header_ + header_have_);
      std::size_t before = header_have_;
      header_have_ += take;
      if (!parse_header(out)) {
        // Not enough header bytes yet; all of them were taken.
        if (done_) return;
        bytes.remove_prefix(take);
        continue;
      }
      // parse_header moved header_have_ to the header's real size: give back the rest.
      bytes.remove_prefix(header_have_ - before);
      header_have_ = 0;
      // An empty frame has no payload phase, so it is finished here.
      if (remaining_ == 0) finish_frame(out);
      continue;
    }
    std::size_t take = static_cast<std::size_t>(std::min<std::uint64_t>(bytes.size(), remaining_));
    std::string& target = is_control(opcode_) ? control_ : message_;
    std::size_t start = target.size();
    target.append(bytes.data(), take);
    // mask_offset_ survives across feed calls, so a payload split over chunks keeps its place in
    // the key; payload byte 5 uses mask_[1].
    for (std::size_t i = start; i < target.size(); ++i) target[i] = static_cast<char>(target[i] ^ mask_[mask_offset_++ & 3]);
    bytes.remove_prefix(take);
    remaining_ -= take;
    if (remaining_ == 0) finish_frame(out);
  }
}

// True once the whole header is in header_ (header_have_ then holds its size).
bool FrameReader::parse_header(std::vector<Event>& out) {
  if (header_have_ < 2) return false;
  const std::uint8_t b0 = header_[0], b1 = header_[1];
  if (b0 & 0x70) return fail(kProtocolError, "reserved bits set", out), false;
  if (!known(b0 & 0x0F)) return fail(kProtocolError, "unknown opcode", out), false;
  if (!(b1 & 0x80)) return fail(kProtocolError, "unmasked client frame", out), false;
  const bool fin = b0 & 0x80;
  const auto op = static_cast<Opcode>(b0 & 0x0F);
  std::uint64_t length = b1 & 0x7F;
  std::size_t size = 2;
  if (length == 126) size = 4;
  if (length == 127) size = 10;
  // Four mask bytes always follow the length, since unmasked frames were refused above.
  if (header_have_ < size + 4) return false;
  if (length == 126) {
    length = (std::uint64_t{header_[2]} << 8) | header_[3];
  } else if (length == 127) {
    length = 0;
    // An 8-byte big-endian length.
    for (int i = 2; i < 10; ++i) length = (length << 8) | header_[i];
  }

  if (is_control(op)) {
    if (!fin || length > 125) return fail(kProtocolError, "malformed control frame", out), false;
  } else if (op == Opcode::continuation) {
    if (!in_message_) return fail(kProtocolError, "continuation without a message", out), false;
  } else if (in_message_) {
    return fail(kProtocolError, "new message inside a fragmented one", out), false;
  }
  // The limit counts the whole message, checked before any of it is stored.
  if (!is_control(op)) {
    const std::uint64_t so_far = op == Opcode::continuation ? message_.size() : 0;
    // Testing length alone first keeps so_far + length from wrapping when length is near 2^64.
    if (length > max_message_ || so_far + length > max_message_) return fail(kMessageTooBig, "message too big", out), false;
  }

  std::copy_n(header_ + size, 4, mask_);
  header_have_ = size + 4;
  fin_ = fin;
  opcode_ = op;
  remaining_ = length;
  mask_offset_ = 0;
  in_payload_ = length > 0;
  if (!is_control(op) && op != Opcode::continuation) {
    in_message_ = true;
    message_opcode_ = op;
    message_.clear();
  }
  return true;
}

void FrameReader::finish_frame(std::vector<Event>& out) {
  in_payload_ = false;
  if (is_control(opcode_)) {
    // After the move, control_ is cleared so that the next control frame starts from empty.
    std::string payload = std::move(control_);
    control_.clear();
    switch (opcode_) {
      case Opcode::ping: out.push_back(Event{Event::ping, std::move(payload), 0}); break;
      case Opcode::pong: out.push_back(Event{Event::pong, std::move(payload), 0}); break;
      default: {
        std::uint16_t code = 0;
        if (payload.size() >= 2)
          code = static_cast<std::uint16_t>((static_cast<unsigned char>(payload[0]) << 8) | static_cast<unsigned char>(payload[1]));
        // The first two payload bytes are the big-endian close code and the rest is the reason; a
        // payload shorter than 2 bytes gives code 0.
        out.push_back(Event{Event::close, payload.size() > 2 ? payload.substr(2) : std::string(), code});
        done_ = true;
      }
    }
    return;
  }
  // A non-final fragment keeps message_ and in_message_ for the continuations that follow.
  if (!fin_) return;
  in_message_ = false;
  out.push_back(Event{message_opcode_ == Opcode::text ? Event::text : Event::binary, std::move(message_), 0});
  message_.clear();
}

std::string frame_header(Opcode opcode, std::size_t payload_size) {
  std::string h;
  // FIN is always set, so server messages are never fragmented, and no mask bit is written.
  h.push_back(static_cast<char>(0x80 | static_cast<std::uint8_t>(opcode)));
  // Example: 300 bytes gives 126, then 0x01 and 0x2C.
  if (payload_size < 126) {
    h.push_back(static_cast<char>(payload_size));
  } else if (payload_size <= 0xFFFF) {
    h.push_back(static_cast<char>(126));
    h.push_back(static_cast<char>(payload_size >> 8));
    h.push_back(static_cast<char>(payload_size & 0xFF));
  } else {
    h.push_back(static_cast<char>(127));
    for (int shift = 56; shift >= 0; shift -= 8)
      h.push_back(static_cast<char>((static_cast<std::uint64_t>(payload_size) >> shift) & 0xFF));
  }
  return h;
}

std::string close_frame(std::uint16_t code) {
  std::string f = frame_header(Opcode::close, 2);
  f.push_back(static_cast<char>(code >> 8));
  f.push_back(static_cast<char>(code & 0xFF));
  return f;
}

}  // namespace pos::realtime::ws
