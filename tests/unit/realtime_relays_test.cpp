// The screens' cart and checkout relays: what is passed on, what is dropped, what fails.
#include "pos/realtime_relays.hpp"

#include <gtest/gtest.h>

#include <stdexcept>

using pos::Json;

// Both the table number and the cart are copied as received, whatever their JSON types. A missing
// cart becomes an empty array, so {"table_number":5} is relayed as {"table_number":5,"cart":[]}.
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
    // Comparing the dumped text checks the key order the screens receive as well as the values.
    EXPECT_EQ(out->dump(), c.relayed.dump());  // keys in order: table_number, cart
  }
  // checkout_relay puts a status of "available" after the table number.
  EXPECT_EQ(pos::checkout_relay(Json{{"table_number", 3}})->dump(), R"({"table_number":3,"status":"available"})");
}

// Each case has a missing, null, zero, false, empty-string or empty-array table number. For every
// one of them both relays return an empty optional rather than throwing.
TEST(RealtimeRelays, NoTableMeansNothingIsRelayed) {
  const Json cases[] = {
      Json::object(),
      Json{{"cart", Json::array()}},
      Json{{"table_number", nullptr}},
      Json{{"table_number", 0}},
      Json{{"table_number", 0.0}},
      Json{{"table_number", false}},
      Json{{"table_number", ""}},
      Json{{"table_number", Json::array()}},
  };
  for (const auto& data : cases) {
    SCOPED_TRACE(data.dump());
    EXPECT_FALSE(pos::cart_update_relay(data));
    EXPECT_FALSE(pos::checkout_relay(data));
  }
}

// Only those exact empty values are dropped. A string "0", a fraction, a negative number, true,
// and non-empty arrays or objects all pass through unchanged.
TEST(RealtimeRelays, AnyOtherTableNumberIsPassedOnAsReceived) {
  const Json numbers[] = {"0", "five", 2.5, -3, true, Json::array({5}), Json{{"n", 5}}};
  for (const auto& number : numbers) {
    SCOPED_TRACE(number.dump());
    const Json data{{"table_number", number}};
    const Json cart_relay{{"table_number", number}, {"cart", Json::array()}};
    const Json checkout_relay{{"table_number", number}, {"status", "available"}};
    EXPECT_EQ(pos::cart_update_relay(data)->dump(), cart_relay.dump());
    EXPECT_EQ(pos::checkout_relay(data)->dump(), checkout_relay.dump());
  }
}

// Data that is null, a string, an array or a number is not an object at all, so both relays throw
// std::invalid_argument instead of returning nothing.
TEST(RealtimeRelays, DataThatIsNoObjectFails) {
  const Json cases[] = {Json(), Json("5"), Json::array({5}), Json(5)};
  for (const auto& data : cases) {
    SCOPED_TRACE(data.dump());
    EXPECT_THROW(pos::cart_update_relay(data), std::invalid_argument);
    EXPECT_THROW(pos::checkout_relay(data), std::invalid_argument);
  }
}
