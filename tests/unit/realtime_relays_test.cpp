// The screens' cart and checkout relays: what is passed on, what is dropped, what fails.
#include "pos/realtime_relays.hpp"

#include <gtest/gtest.h>

#include <stdexcept>

using pos::Json;

TEST(RealtimeRelays, CartUpdateRelaysTheTableAndCartAsReceived) {
  const Json cart = Json::array({Json{{"product_name", "شاي"}, {"quantity", 2}}});
  struct Case {
    Json data;
    Json relayed;
  };
  const Case cases[] = {
      {Json{{"table_number", 5}}, Json{{"table_number", 5}, {"cart", Json::array()}}},
      {Json{{"table_number", 5}, {"cart", cart}}, Json{{"table_number", 5}, {"cart", cart}}},
      {Json{{"table_number", "7"}, {"cart", "anything"}}, Json{{"table_number", "7"}, {"cart", "anything"}}},
      {Json{{"table_number", 3.0}}, Json{{"table_number", 3.0}, {"cart", Json::array()}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.data.dump());
    auto out = pos::cart_update_relay(c.data);
    ASSERT_TRUE(out);
    EXPECT_EQ(out->dump(), c.relayed.dump());  // keys in order: table_number, cart
  }
  EXPECT_EQ(pos::checkout_relay(Json{{"table_number", 3}})->dump(), R"({"table_number":3,"status":"available"})");
}

TEST(RealtimeRelays, NoTableMeansNothingIsRelayed) {
  const Json cases[] = {
      Json::object(),
      Json{{"cart", Json::array()}},
      Json{{"table_number", nullptr}},
      Json{{"table_number", 0}},
      Json{{"table_number", false}},
      Json{{"table_number", ""}},
  };
  for (const auto& data : cases) {
    SCOPED_TRACE(data.dump());
    EXPECT_FALSE(pos::cart_update_relay(data));
    EXPECT_FALSE(pos::checkout_relay(data));
  }
  EXPECT_FALSE(pos::cart_update_relay(Json{{"table_number", "0"}}));
}

TEST(RealtimeRelays, MalformedDataFails) {
  const Json cases[] = {
      Json(),  // no payload at all
      Json("5"),
      Json::array({5}),
      Json(5),
      Json{{"table_number", "five"}},
      Json{{"table_number", "5a"}},
      Json{{"table_number", 2.5}},
      Json{{"table_number", -3}},
      Json{{"table_number", true}},
      Json{{"table_number", Json::array({5})}},
      Json{{"table_number", Json{{"n", 5}}}},
  };
  for (const auto& data : cases) {
    SCOPED_TRACE(data.dump());
    EXPECT_THROW(pos::cart_update_relay(data), std::invalid_argument);
    // A checkout fails only without an object; any table it names is passed on.
    if (data.is_object()) {
      EXPECT_EQ((*pos::checkout_relay(data))["table_number"], data["table_number"]);
    } else {
      EXPECT_THROW(pos::checkout_relay(data), std::invalid_argument);
    }
  }
}
