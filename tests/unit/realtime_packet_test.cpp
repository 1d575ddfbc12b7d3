// Engine.IO / Socket.IO text codec: the shapes the browser client sends and expects.
#include "platform/realtime/packet.hpp"

#include <gtest/gtest.h>

#include <stdexcept>

using namespace pos::realtime;
using pos::Json;

TEST(RealtimePacket, DecodesSocketIoPackets) {
  struct Case {
    const char* text;
    SioType type;
    const char* nsp;
    std::optional<std::uint64_t> id;
    Json data;
  };
  const Case cases[] = {
      {"0", SioType::connect, "/", std::nullopt, Json()},
      {"0{\"token\":\"x\"}", SioType::connect, "/", std::nullopt, Json{{"token", "x"}}},
      {"1", SioType::disconnect, "/", std::nullopt, Json()},
      {"2[\"cart_updated\",{\"table_number\":5}]", SioType::event, "/", std::nullopt,
       Json::array({"cart_updated", Json{{"table_number", 5}}})},
      {"212[\"checkout\"]", SioType::event, "/", 12, Json::array({"checkout"})},
      {"2/admin,7[\"x\",1]", SioType::event, "/admin", 7, Json::array({"x", 1})},
      {"0/admin,", SioType::connect, "/admin", std::nullopt, Json()},
      {"0/admin", SioType::connect, "/admin", std::nullopt, Json()},
      {"34[\"ok\"]", SioType::ack, "/", 4, Json::array({"ok"})},
      {"2[\"\xd8\xb7\xd8\xa7\xd9\x88\xd9\x84\xd8\xa9\"]", SioType::event, "/", std::nullopt,
       Json::array({"\xd8\xb7\xd8\xa7\xd9\x88\xd9\x84\xd8\xa9"})},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    SioPacket p = decode_sio(c.text);
    EXPECT_EQ(p.type, c.type);
    EXPECT_EQ(p.nsp, c.nsp);
    EXPECT_EQ(p.id, c.id);
    EXPECT_EQ(p.data, c.data);
  }
}

TEST(RealtimePacket, RefusesMalformedSocketIoPackets) {
  const char* cases[] = {
      "",                           // nothing
      "7[\"x\"]",                   // unknown type
      "2",                          // event without payload
      "2{\"a\":1}",                 // event payload not an array
      "2[]",                        // no event name
      "2[5,\"x\"]",                 // name not a string
      "2[\"connect\"]",             // names the client keeps for itself
      "2[\"disconnect\",{}]",       //
      "2[\"x\"",                    // broken JSON
      "3[\"x\"]",                   // ack without id
      "1{}",                        // disconnect with payload
      "0[1]",                       // connect payload not an object
      "51-[\"x\",{\"_placeholder\":true,\"num\":0}]",  // binary: attachments would follow
      "61-[]",                      //
      "21234567890123456[\"x\"]",   // id longer than any counter reaches
  };
  for (const char* text : cases) {
    SCOPED_TRACE(text);
    EXPECT_THROW(decode_sio(text), std::invalid_argument);
  }
  // Nested past the JSON depth limit: refused before it is built, whatever it carries.
  const std::string deep = std::string(200'000, '[') + std::string(200'000, ']');
  EXPECT_THROW(decode_sio("2[\"x\"," + deep + "]"), std::invalid_argument);
  EXPECT_THROW(decode_sio("0{\"a\":" + deep + "}"), std::invalid_argument);
}

TEST(RealtimePacket, EncodesWhatTheClientExpects) {
  EXPECT_EQ(encode_event("table_updated", Json{{"table_number", 3}, {"status", "available"}}),
            "42[\"table_updated\",{\"table_number\":3,\"status\":\"available\"}]");
  EXPECT_EQ(encode_ack(17, Json{{"error", "bad"}}), "4317[{\"error\":\"bad\"}]");
  EXPECT_EQ(encode_connect("abc"), "40{\"sid\":\"abc\"}");
  EXPECT_EQ(encode_connect_error("/", "Not authorized"), "44{\"message\":\"Not authorized\"}");
  EXPECT_EQ(encode_connect_error("/admin", "Invalid namespace"), "44/admin,{\"message\":\"Invalid namespace\"}");
  // Text is sent as UTF-8, not \u escapes; invalid bytes from a database never make
  // the broadcast throw.
  EXPECT_EQ(encode_event("e", "\xd9\x85"), "42[\"e\",\"\xd9\x85\"]");
  EXPECT_NO_THROW(encode_event("e", std::string("a\xff")));
  // Separator bytes inside text are escaped, so payloads split safely.
  EXPECT_EQ(encode_event("e", "a\x1e" "b").find('\x1e'), std::string::npos);
}

TEST(RealtimePacket, EngineIoPacketsAndPayloads) {
  auto p = decode_eio("42[\"x\"]");
  ASSERT_TRUE(p);
  EXPECT_EQ(p->type, EioType::message);
  EXPECT_EQ(p->data, "2[\"x\"]");
  EXPECT_EQ(decode_eio("2probe")->data, "probe");
  EXPECT_FALSE(decode_eio(""));
  EXPECT_FALSE(decode_eio("7"));
  EXPECT_FALSE(decode_eio("bAAEC"));  // base64 binary

  using V = std::vector<std::string_view>;
  EXPECT_EQ(split_payload("40"), V{"40"});
  EXPECT_EQ(split_payload("3\x1e" "42[\"a\"]\x1e" "41"), (V{"3", "42[\"a\"]", "41"}));
  EXPECT_EQ(split_payload("4a\x1e"), (V{"4a", ""}));
}

TEST(RealtimePacket, OriginMatchesHost) {
  struct Case {
    const char* origin;
    const char* host;
    bool same;
  };
  const Case cases[] = {
      {"http://pos.local:8080", "pos.local:8080", true},
      {"http://POS.local:8080", "pos.local:8080", true},
      {"http://pos.local", "pos.local:80", true},
      {"http://pos.local:80", "pos.local", true},
      {"HTTP://pos.local:8080", "pos.local:8080", true},
      {"http://[::1]:8080", "[::1]:8080", true},
      {"http://pos.local:8081", "pos.local:8080", false},
      {"http://evil.example:8080", "pos.local:8080", false},
      {"http://pos.local.evil.example:8080", "pos.local:8080", false},
      {"https://pos.local", "pos.local:80", false},
      // This server speaks plain HTTP: a secure page of its own host and port is another origin.
      {"https://pos.local", "pos.local", false},
      {"https://pos.local:8080", "pos.local:8080", false},
      {"https://pos.local:443", "pos.local:443", false},
      {"ws://pos.local:8080", "pos.local:8080", false},
      {"null", "pos.local:8080", false},
      {"http://pos.local:8080/x", "pos.local:8080", false},
      {"http://pos.local:8080", "", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.origin) + " / " + c.host);
    EXPECT_EQ(origin_matches_host(c.origin, c.host), c.same);
  }
}

TEST(RealtimePacket, QueryAndLogText) {
  auto q = parse_query("EIO=4&transport=polling&sid=a%2Db&t=x+y&sid=second&flag");
  EXPECT_EQ(q["EIO"], "4");
  EXPECT_EQ(q["sid"], "a-b");  // the first of a repeated name
  EXPECT_EQ(q["t"], "x y");
  EXPECT_EQ(q.count("flag"), 1u);

  EXPECT_EQ(log_text("a\nb\r\x01"), "a\\nb\\r\\x01");
  // Cut at a character boundary: "ط" is two bytes.
  std::string arabic;
  for (int i = 0; i < 10; ++i) arabic += "\xd8\xb7";
  EXPECT_EQ(log_text(arabic, 5), "\xd8\xb7\xd8\xb7... (20 bytes)");
}
