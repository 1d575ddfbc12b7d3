// WebSocket framing: what a client may send, in pieces of any size, and what the
// reader refuses before storing a byte.
#include "platform/realtime/websocket_frame.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

using namespace pos::realtime::ws;

namespace {

// A masked client frame; `declared` overrides the length written in the header.
std::string client_frame(std::string payload, std::uint8_t opcode = 0x1, bool fin = true, bool masked = true,
                         std::uint64_t declared = UINT64_MAX) {
  std::uint64_t length = declared == UINT64_MAX ? payload.size() : declared;
  std::string f;
  f.push_back(static_cast<char>((fin ? 0x80 : 0) | opcode));
  const char mask_bit = masked ? char(0x80) : 0;
  if (length < 126) {
    f.push_back(static_cast<char>(mask_bit | length));
  } else if (length <= 0xFFFF) {
    f.push_back(static_cast<char>(mask_bit | 126));
    f.push_back(static_cast<char>(length >> 8));
    f.push_back(static_cast<char>(length & 0xFF));
  } else {
    f.push_back(static_cast<char>(mask_bit | 127));
    for (int shift = 56; shift >= 0; shift -= 8) f.push_back(static_cast<char>((length >> shift) & 0xFF));
  }
  const unsigned char mask[4] = {0xA1, 0x02, 0xF3, 0x44};
  if (masked) f.append(reinterpret_cast<const char*>(mask), 4);
  for (std::size_t i = 0; i < payload.size(); ++i) f.push_back(masked ? static_cast<char>(payload[i] ^ mask[i & 3]) : payload[i]);
  return f;
}

std::vector<Event> read_all(const std::string& bytes, std::size_t chunk, std::size_t limit = 1000) {
  FrameReader reader(limit);
  std::vector<Event> out;
  for (std::size_t at = 0; at < bytes.size(); at += chunk) reader.feed(std::string_view(bytes).substr(at, chunk), out);
  return out;
}

}  // namespace

TEST(WebSocketFrame, ReadsMessagesWhateverTheChunkSize) {
  const std::string long_text(300, 'x');  // 16-bit length
  const std::string stream = client_frame("42[\"a\"]") + client_frame("ping!", 0x9) +
                             client_frame("par", 0x1, false) + client_frame("ts", 0x0, false) +
                             client_frame("pong", 0xA) +  // control frames may come between fragments
                             client_frame(" joined", 0x0, true) + client_frame(long_text) + client_frame("", 0x1) +
                             client_frame("\x03\xe8" "bye", 0x8);
  for (std::size_t chunk : {std::size_t{1}, std::size_t{3}, std::size_t{7}, stream.size()}) {
    SCOPED_TRACE(chunk);
    auto events = read_all(stream, chunk);
    ASSERT_EQ(events.size(), 7u);
    EXPECT_EQ(events[0].kind, Event::text);
    EXPECT_EQ(events[0].data, "42[\"a\"]");
    EXPECT_EQ(events[1].kind, Event::ping);
    EXPECT_EQ(events[1].data, "ping!");
    EXPECT_EQ(events[2].kind, Event::pong);
    EXPECT_EQ(events[3].data, "parts joined");
    EXPECT_EQ(events[4].data, long_text);
    EXPECT_EQ(events[5].kind, Event::text);
    EXPECT_EQ(events[5].data, "");
    EXPECT_EQ(events[6].kind, Event::close);
    EXPECT_EQ(events[6].code, 1000);
    EXPECT_EQ(events[6].data, "bye");
  }
}

TEST(WebSocketFrame, RefusesBadFramesWithTheirCloseCode) {
  struct Case {
    const char* name;
    std::string bytes;
    std::uint16_t code;
  };
  const Case cases[] = {
      {"a declared 1 GiB", client_frame("", 0x1, true, true, 1ull << 30), kMessageTooBig},
      {"a declared 2^63", client_frame("", 0x1, true, true, 1ull << 63), kMessageTooBig},
      {"one byte over the limit", client_frame(std::string(1001, 'a')), kMessageTooBig},
      {"fragments adding up over the limit", client_frame(std::string(600, 'a'), 0x1, false) + client_frame(std::string(401, 'b'), 0x0),
       kMessageTooBig},
      {"an unmasked frame", client_frame("hi", 0x1, true, false), kProtocolError},
      {"reserved bits", std::string("\xC1\x80\0\0\0\0", 6), kProtocolError},
      {"an unknown opcode", client_frame("x", 0x3), kProtocolError},
      {"a continuation without a message", client_frame("x", 0x0), kProtocolError},
      {"a new message inside a fragmented one", client_frame("a", 0x1, false) + client_frame("b", 0x1), kProtocolError},
      {"a fragmented ping", client_frame("p", 0x9, false), kProtocolError},
      {"a ping over 125 bytes", client_frame(std::string(126, 'p'), 0x9), kProtocolError},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto events = read_all(c.bytes + client_frame("after"), 1);
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].kind, Event::error);
    EXPECT_EQ(events[0].code, c.code);
  }
  // Exactly the limit passes.
  auto events = read_all(client_frame(std::string(1000, 'a')), 4096);
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].kind, Event::text);
}

TEST(WebSocketFrame, WritesServerFrameHeaders) {
  EXPECT_EQ(frame_header(Opcode::text, 5), std::string("\x81\x05", 2));
  EXPECT_EQ(frame_header(Opcode::text, 126), std::string("\x81\x7e\x00\x7e", 4));
  EXPECT_EQ(frame_header(Opcode::text, 70000), std::string("\x81\x7f\0\0\0\0\0\x01\x11\x70", 10));
  EXPECT_EQ(close_frame(kMessageTooBig), std::string("\x88\x02\x03\xf1", 4));
}
