/*
 * Tests the model's user and permission functions against the database through ModelDbTest, with
 * each test in one Session. Users come from insert_user and permission rows from
 * insert_user_permission; a PermissionFlags array is indexed in the order of kPermissionFlags,
 * which is checked against the user_permission columns that follow the first two. A user's
 * effective flags come from its first permission row. users_with_any_row_granting instead searches
 * every row.
 */
#include <gtest/gtest.h>

#include "core/model/stock.hpp"
#include "core/model/users.hpp"
#include "db_test_support.hpp"
#include "model_seed.hpp"
#include "platform/crypto/crypto.hpp"

namespace {

namespace model = pos::model;
using pos::db::Error;
using pos::db::Session;

class Users : public pos::testing::ModelDbTest {};

// A second user with the same name must fail with a duplicate-key error. Its what() text is
// checked not to contain the hash scheme's name, so the hash passed to the insert does not appear
// in the message.
TEST_F(Users, AUserNameIsTakenOnce) {
  Session s(pool());
  model::insert_user(s, "amira", pos::crypto::hash_password("pw"));
  try {
    model::insert_user(s, "amira", pos::crypto::hash_password("pw"));
    FAIL() << "second user with one name accepted";
  } catch (const Error& e) {
    EXPECT_TRUE(e.duplicate_key());
    EXPECT_EQ(std::string(e.what()).find("argon2"), std::string::npos) << e.what();
  }
}

// Two hashes of one password must differ yet both fit 120 characters and verify. Lookup by name is
// exact: a leading space finds nothing.
TEST_F(Users, TheSamePasswordForTwoUsersGivesTwoHashesThatFit) {
  Session s(pool());
  long long a = model::insert_user(s, "same-1", pos::crypto::hash_password("shared"));
  long long b = model::insert_user(s, "same-2", pos::crypto::hash_password("shared"));
  auto ua = model::find_user(s, a), ub = model::find_user(s, b);
  ASSERT_TRUE(ua && ub);
  EXPECT_NE(ua->password, ub->password);
  EXPECT_LE(ua->password.size(), 120u);
  EXPECT_TRUE(pos::crypto::verify_password("shared", ub->password));
  EXPECT_EQ(model::find_user_by_username(s, "same-2")->id, b);
  EXPECT_FALSE(model::find_user_by_username(s, " same-2"));
}

// The first two table columns are not flags. Each later column must match kPermissionFlags at the
// same position, so can_cancel_orders sits at index 12, and an unknown name yields an empty
// optional.
TEST_F(Users, FlagNamesAreTheColumnsInOrder) {
  Session s(pool());
  std::vector<std::string> columns;
  for (const auto& row : s.query("SELECT COLUMN_NAME FROM information_schema.COLUMNS WHERE TABLE_SCHEMA = DATABASE() "
                                 "AND TABLE_NAME = 'user_permission' ORDER BY ORDINAL_POSITION"))
    columns.push_back(row[0].as_string());
  ASSERT_EQ(columns.size(), 2 + model::kPermissionFlags.size());
  for (std::size_t i = 0; i < model::kPermissionFlags.size(); ++i) EXPECT_EQ(columns[i + 2], model::kPermissionFlags[i]);
  EXPECT_EQ(model::permission_flag_index("can_cancel_orders"), 12u);
  EXPECT_FALSE(model::permission_flag_index("can_fly"));
}

// Trace: with no row, the flags are all false. With two rows, the first row's id and flags win
// over the all-true second row. After a column is set to NULL, stored keeps it empty while flags()
// reads it as false; the column set to 1 reads as true at index 15.
TEST_F(Users, FlagsComeFromTheFirstRowAndDefaultToFalse) {
  Session s(pool());
  long long none = model::insert_user(s, "no-row", "h");
  EXPECT_FALSE(model::first_permission_row(s, none));
  EXPECT_EQ(model::permission_flags(s, none), model::PermissionFlags{});

  long long user = model::insert_user(s, "two-rows", "h");
  model::PermissionFlags first{};
  first[0] = true;   // can_view_reports
  first[12] = true;  // can_cancel_orders
  long long first_id = model::insert_user_permission(s, user, first);
  model::PermissionFlags second{};
  second.fill(true);
  model::insert_user_permission(s, user, second);
  auto row = model::first_permission_row(s, user);
  ASSERT_TRUE(row);
  EXPECT_EQ(row->id, first_id);
  EXPECT_EQ(model::permission_flags(s, user), first);

  // A row made with no flags has all of them false; a NULL flag counts false.
  long long blank = model::insert_user(s, "blank", "h");
  long long blank_row = model::insert_user_permission(s, blank);
  EXPECT_EQ(model::permission_flags(s, blank), model::PermissionFlags{});
  s.exec("UPDATE user_permission SET can_manage_users = NULL, can_view_kitchen_orders = 1 WHERE id = ?", {blank_row});
  auto stored = model::first_permission_row(s, blank);
  EXPECT_FALSE(stored->stored[3].has_value());
  EXPECT_FALSE(stored->flags()[3]);
  EXPECT_TRUE(stored->flags()[15]);

  model::PermissionFlags changed{};
  changed[5] = true;
  model::update_user_permission(s, blank_row, changed);
  EXPECT_EQ(model::permission_flags(s, blank), changed);
}

// delete_user throws while a permission row or an inventory count still names the user.
// delete_user_permissions returns the number of rows removed, here 1, and the delete then
// succeeds.
TEST_F(Users, AUserCanGoOnlyOnceNothingNamesIt) {
  Session s(pool());
  long long user = model::insert_user(s, "leaving", "h");
  model::insert_user_permission(s, user);
  EXPECT_THROW(model::delete_user(s, user), Error);
  EXPECT_EQ(model::delete_user_permissions(s, user), 1);
  model::delete_user(s, user);
  EXPECT_FALSE(model::find_user(s, user));

  auto c = pos::testing::seed_catalogue(s, "users-count");
  model::insert_inventory_count(s, {"Count", c.user_id, std::nullopt});
  EXPECT_THROW(model::delete_user(s, c.user_id), Error);
}

// grant-later grants only in its second row and grant-first in its first, and both are listed in
// that order while grant-none is left out. A name that is not one of kPermissionFlags is refused
// with std::invalid_argument rather than matched.
TEST_F(Users, UsersGrantingAFlagInAnyRowAndOnlyKnownFlags) {
  Session s(pool());
  const auto cancel = *model::permission_flag_index("can_cancel_orders");
  model::PermissionFlags grants{};
  grants[cancel] = true;
  long long later = model::insert_user(s, "grant-later", "x");
  model::insert_user_permission(s, later, {});
  model::insert_user_permission(s, later, grants);
  long long first = model::insert_user(s, "grant-first", "x");
  model::insert_user_permission(s, first, grants);
  model::insert_user_permission(s, model::insert_user(s, "grant-none", "x"), {});

  std::vector<long long> ids;
  for (const auto& u : model::users_with_any_row_granting(s, "can_cancel_orders")) ids.push_back(u.id);
  EXPECT_EQ(ids, (std::vector<long long>{later, first}));
  // Callers still read the effective flags, which are the first row's.
  EXPECT_FALSE(model::permission_flags(s, later)[cancel]);
  EXPECT_THROW(model::users_with_any_row_granting(s, "can_cancel_orders = 1 OR 1"), std::invalid_argument);
}

}  // namespace
