// Table creation at start-up: every table with its declared columns and keys,
// nothing touched on a restart, a foreign layout left alone.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <set>

#include "core/model/schema.hpp"
#include "db_test_support.hpp"

namespace {

namespace db = pos::db;
using pos::db::Session;
using pos::testing::TestDatabase;

// One expected column. Within each table, kColumns lists its columns in the server's ordinal
// order, because the test compares ordered lists.
struct Column {
  const char* table;
  const char* name;
  const char* type;  // COLUMN_TYPE as the server reports it
  bool nullable;
};

// The expected layout, written out independently of the .sql files.
const Column kColumns[] = {
    {"user", "id", "int(11)", false},
    {"user", "username", "varchar(80)", false},
    {"user", "password", "varchar(120)", false},
    {"user", "created_at", "datetime", true},
    {"user_permission", "id", "int(11)", false},
    {"user_permission", "user_id", "int(11)", false},
    {"user_permission", "can_view_reports", "tinyint(1)", true},
    {"user_permission", "can_manage_inventory", "tinyint(1)", true},
    {"user_permission", "can_access_tables_section", "tinyint(1)", true},
    {"user_permission", "can_manage_users", "tinyint(1)", true},
    {"user_permission", "can_manage_buttons", "tinyint(1)", true},
    {"user_permission", "can_manage_products", "tinyint(1)", true},
    {"user_permission", "can_manage_products_add_edit", "tinyint(1)", true},
    {"user_permission", "can_manage_categories", "tinyint(1)", true},
    {"user_permission", "can_manage_suppliers", "tinyint(1)", true},
    {"user_permission", "can_view_purchase_history", "tinyint(1)", true},
    {"user_permission", "can_view_purchase_edit", "tinyint(1)", true},
    {"user_permission", "can_manage_settings", "tinyint(1)", true},
    {"user_permission", "can_cancel_orders", "tinyint(1)", true},
    {"user_permission", "can_apply_discounts", "tinyint(1)", true},
    {"user_permission", "can_manage_tables", "tinyint(1)", true},
    {"user_permission", "can_view_kitchen_orders", "tinyint(1)", true},
    {"supplier", "id", "int(11)", false},
    {"supplier", "name", "varchar(100)", false},
    {"supplier", "phone", "varchar(20)", true},
    {"supplier", "email", "varchar(100)", true},
    {"supplier", "created_at", "datetime", true},
    {"category", "id", "int(11)", false},
    {"category", "name", "varchar(50)", false},
    {"category", "description", "varchar(200)", true},
    {"category", "created_at", "datetime", true},
    {"product", "id", "int(11)", false},
    {"product", "code", "varchar(50)", false},
    {"product", "name", "varchar(100)", false},
    {"product", "category_id", "int(11)", false},
    {"product", "supplier_id", "int(11)", false},
    {"product", "cost_price", "double", false},
    {"product", "selling_price", "double", false},
    {"product", "has_tax", "tinyint(1)", true},
    {"product", "is_ingredient", "tinyint(1)", true},
    {"product", "product_type", "varchar(10)", true},
    {"product", "stock_quantity", "double", true},
    {"product", "min_stock", "double", true},
    {"product", "unit", "varchar(20)", true},
    {"product", "created_at", "datetime", true},
    {"product_ingredient", "id", "int(11)", false},
    {"product_ingredient", "product_id", "int(11)", false},
    {"product_ingredient", "ingredient_id", "int(11)", false},
    {"product_ingredient", "quantity", "double", false},
    {"preparation_methods", "id", "int(11)", false},
    {"preparation_methods", "product_id", "int(11)", false},
    {"preparation_methods", "preparation_method", "text", false},
    {"preparation_methods", "prep_time", "int(11)", false},
    {"preparation_methods", "notes", "text", true},
    {"preparation_methods", "created_at", "datetime", true},
    {"preparation_methods", "updated_at", "datetime", true},
    {"table", "id", "int(11)", false},
    {"table", "number", "varchar(10)", false},
    {"table", "status", "varchar(20)", true},
    {"table", "created_at", "datetime", true},
    {"cart_item", "id", "int(11)", false},
    {"cart_item", "table_number", "int(11)", false},
    {"cart_item", "product_id", "int(11)", false},
    {"cart_item", "quantity", "int(11)", false},
    {"cart_item", "price", "double", false},
    {"discount", "id", "int(11)", false},
    {"discount", "name", "varchar(50)", false},
    {"discount", "percentage", "double", false},
    {"discount", "active", "tinyint(1)", true},
    {"discount", "created_at", "datetime", true},
    {"receipt", "id", "int(11)", false},
    {"receipt", "order_code", "varchar(10)", false},
    {"receipt", "table_number", "int(11)", false},
    {"receipt", "user_id", "int(11)", false},
    {"receipt", "subtotal", "double", false},
    {"receipt", "discount", "double", false},
    {"receipt", "total", "double", false},
    {"receipt", "status", "varchar(20)", true},
    {"receipt", "cancelled_amount", "double", true},
    {"receipt", "created_at", "datetime", true},
    {"receipt", "statust", "varchar(20)", true},
    {"receipt", "service_type", "varchar(20)", false},
    {"receipt_item", "id", "int(11)", false},
    {"receipt_item", "receipt_id", "int(11)", false},
    {"receipt_item", "product_name", "varchar(100)", false},
    {"receipt_item", "quantity", "int(11)", false},
    {"receipt_item", "price", "double", false},
    {"receipt_item", "status", "varchar(20)", true},
    {"receipt_item", "cancelled_at", "datetime", true},
    {"receipt_return", "id", "int(11)", false},
    {"receipt_return", "receipt_item_id", "int(11)", false},
    {"receipt_return", "quantity", "int(11)", false},
    {"receipt_return", "kept", "int(11)", false},
    {"receipt_return", "returned_at", "datetime", true},
    {"receipt_counter", "id", "int(11)", false},
    {"receipt_counter", "last_number", "bigint(20)", false},
    {"cart_save", "id", "int(11)", false},
    {"cart_save", "save_id", "varchar(64)", false},
    {"cart_save", "table_number", "int(11)", false},
    {"cart_save", "saved_at", "datetime", false},
    {"counter_sale", "id", "int(11)", false},
    {"counter_sale", "sale_id", "varchar(64)", false},
    {"counter_sale", "receipt_id", "int(11)", true},
    {"table_revision", "table_number", "int(11)", false},
    {"table_revision", "revision", "bigint(20)", false},
    {"purchase", "id", "int(11)", false},
    {"purchase", "invoice_number", "varchar(50)", false},
    {"purchase", "supplier_id", "int(11)", false},
    {"purchase", "user_id", "int(11)", false},
    {"purchase", "date", "datetime", false},
    {"purchase", "subtotal", "double", false},
    {"purchase", "discount", "double", false},
    {"purchase", "tax", "double", false},
    {"purchase", "total", "double", false},
    {"purchase", "status", "varchar(20)", true},
    {"purchase", "created_at", "datetime", true},
    {"purchase_item", "id", "int(11)", false},
    {"purchase_item", "purchase_id", "int(11)", false},
    {"purchase_item", "product_name", "varchar(100)", false},
    {"purchase_item", "quantity", "double", false},
    {"purchase_item", "price", "double", false},
    {"purchase_item", "created_at", "datetime", true},
    {"inventory_count", "id", "int(11)", false},
    {"inventory_count", "name", "varchar(100)", true},
    {"inventory_count", "user_id", "int(11)", false},
    {"inventory_count", "created_at", "datetime", true},
    {"inventory", "id", "int(11)", false},
    {"inventory", "count_id", "int(11)", false},
    {"inventory", "product_id", "int(11)", false},
    {"inventory", "previous_quantity", "double", false},
    {"inventory", "current_quantity", "double", false},
    {"inventory", "difference", "double", false},
    {"inventory", "notes", "text", true},
    {"inventory", "user_id", "int(11)", false},
    {"inventory", "created_at", "datetime", true},
    {"damaged_product", "id", "int(11)", false},
    {"damaged_product", "product_id", "int(11)", false},
    {"damaged_product", "user_id", "int(11)", false},
    {"damaged_product", "quantity", "double", false},
    {"damaged_product", "reason", "text", false},
    {"damaged_product", "created_at", "datetime", true},
    {"email_contact", "id", "int(11)", false},
    {"email_contact", "name", "varchar(100)", false},
    {"email_contact", "email", "varchar(120)", false},
    {"email_contact", "created_at", "datetime", true},
    {"company_settings", "id", "int(11)", false},
    {"company_settings", "company_name", "varchar(255)", false},
    {"company_settings", "branch_name", "varchar(255)", false},
    {"company_settings", "logo_path", "varchar(255)", true},
    {"company_settings", "smtp_server", "varchar(255)", true},
    {"company_settings", "smtp_port", "int(11)", true},
    {"company_settings", "email_address", "varchar(255)", true},
    {"company_settings", "email_password", "varchar(255)", true},
    {"company_settings", "created_at", "datetime", true},
    {"company_settings", "updated_at", "datetime", true},
};

// table.column -> referenced table (always its id)
const std::map<std::string, std::string> kForeignKeys = {
    {"user_permission.user_id", "user"},       {"product.category_id", "category"},
    {"product.supplier_id", "supplier"},       {"product_ingredient.product_id", "product"},
    {"product_ingredient.ingredient_id", "product"}, {"preparation_methods.product_id", "product"},
    {"cart_item.product_id", "product"},       {"receipt.user_id", "user"},
    {"receipt_item.receipt_id", "receipt"},    {"purchase.supplier_id", "supplier"},
    {"purchase.user_id", "user"},              {"purchase_item.purchase_id", "purchase"},
    {"inventory_count.user_id", "user"},       {"inventory.count_id", "inventory_count"},
    {"inventory.product_id", "product"},       {"inventory.user_id", "user"},
    {"damaged_product.product_id", "product"}, {"damaged_product.user_id", "user"},
    {"counter_sale.receipt_id", "receipt"},
};

// Single-column unique keys besides the primary keys.
const std::set<std::string> kUnique = {"user.username", "product.code", "table.number", "receipt.order_code",
                                       "purchase.invoice_number", "email_contact.email", "cart_save.save_id",
                                       "counter_sale.sale_id"};

// The table names are taken from kColumns, so any table there counts as expected. The current list
// holds 24 tables.
std::set<std::string> expected_tables() {
  std::set<std::string> names;
  for (const auto& c : kColumns) names.insert(c.table);
  return names;
}

// Each test gets its own TestDatabase, built in SetUp from the test server configuration. When no
// server is configured the test is skipped before its body runs.
class Schema : public ::testing::Test {
 protected:
  void SetUp() override {
    auto server = pos::testing::test_server_config();
    if (!server) GTEST_SKIP() << pos::testing::kNoTestDatabase;
    database_ = std::make_unique<TestDatabase>(*server);
  }
  db::Pool& pool() { return database_->pool(); }

  // Everything that identifies the database's state: each table's full
  // definition and its row count.
  std::map<std::string, std::string> snapshot() {
    // Opens a separate Session, so each caller must have committed its own changes for them to
    // show up here.
    Session s(pool());
    std::map<std::string, std::string> out;
    // DATABASE() limits the listing to the session's own test database.
    for (const auto& row : s.query("SELECT TABLE_NAME FROM information_schema.TABLES WHERE TABLE_SCHEMA = DATABASE()")) {
      std::string name = row[0].as_string();
      // Column 1 of SHOW CREATE TABLE holds the full statement. The backticks are needed because
      // one table is named table, a reserved word.
      std::string create = s.query_one("SHOW CREATE TABLE `" + name + "`")->operator[](1).as_string();
      long long rows = s.scalar("SELECT COUNT(*) FROM `" + name + "`").as_int();
      // The row count is added to the definition, so two snapshots differ when rows were added or
      // removed as well as when the layout changed.
      out[name] = create + "\nrows=" + std::to_string(rows);
    }
    return out;
  }

  std::unique_ptr<TestDatabase> database_;
};

TEST_F(Schema, EmptyDatabaseGetsEveryTableWithItsColumnsAndNoRows) {
  Session s(pool());
  std::vector<std::string> created = pos::model::create_missing_tables(s);
  // The set comparison ignores repeats, so the size check that follows also rules out a table
  // being reported twice.
  EXPECT_EQ(std::set<std::string>(created.begin(), created.end()), expected_tables());
  EXPECT_EQ(created.size(), 24u);

  // Columns: names, order, types and nullability.
  std::map<std::string, std::vector<std::string>> actual, expected;
  for (const auto& row : s.query(
           "SELECT TABLE_NAME, COLUMN_NAME, COLUMN_TYPE, IS_NULLABLE, COLUMN_DEFAULT, EXTRA "
           "FROM information_schema.COLUMNS WHERE TABLE_SCHEMA = DATABASE() ORDER BY TABLE_NAME, ORDINAL_POSITION")) {
    std::string table = row[0].as_string(), column = row[1].as_string();
    // Each entry reads like "id int(11) not null". The rows arrive in ordinal order, so a
    // reordered column also fails the comparison.
    actual[table].push_back(column + " " + row[2].as_string() + (row[3].as_string() == "YES" ? " null" : " not null"));
    // The application supplies every default; the database holds none.
    EXPECT_TRUE(row[4].is_null() || row[4].as_string() == "NULL") << table << "." << column << " " << row[4].as_string();
    // auto_increment must sit exactly on the id columns. table_revision has no id, so it has none.
    EXPECT_EQ(row[5].as_string() == "auto_increment", column == "id") << table << "." << column;
  }
  for (const auto& c : kColumns)
    expected[c.table].push_back(std::string(c.name) + " " + c.type + (c.nullable ? " null" : " not null"));
  EXPECT_EQ(actual, expected);

  // Keys: primary key id everywhere, the unique columns, the foreign keys.
  std::map<std::string, std::string> foreign_keys;
  std::set<std::string> unique, primary;
  // KEY_COLUMN_USAGE gives each key's columns and the table it references. The join with
  // TABLE_CONSTRAINTS on schema, table and constraint name adds the constraint type.
  for (const auto& row : s.query(
           "SELECT k.TABLE_NAME, k.COLUMN_NAME, k.CONSTRAINT_NAME, k.REFERENCED_TABLE_NAME, k.REFERENCED_COLUMN_NAME, "
           "t.CONSTRAINT_TYPE FROM information_schema.KEY_COLUMN_USAGE k JOIN information_schema.TABLE_CONSTRAINTS t "
           "ON t.CONSTRAINT_SCHEMA = k.CONSTRAINT_SCHEMA AND t.TABLE_NAME = k.TABLE_NAME "
           "AND t.CONSTRAINT_NAME = k.CONSTRAINT_NAME WHERE k.TABLE_SCHEMA = DATABASE()")) {
    // Keys are written as table.column, the same form used in kForeignKeys and kUnique.
    std::string key = row[0].as_string() + "." + row[1].as_string();
    std::string type = row[5].as_string();
    if (type == "FOREIGN KEY") {
      // Every foreign key must point at the id of its referenced table; only the table name is
      // kept for the map comparison.
      EXPECT_EQ(row[4].as_string(), "id") << key;
      foreign_keys[key] = row[3].as_string();
    } else if (type == "UNIQUE") {
      unique.insert(key);
    } else if (type == "PRIMARY KEY") {
      // A key of any type other than these three is ignored.
      primary.insert(key);
    }
  }
  // product_ingredient holds two entries here, product_id and ingredient_id, both pointing at
  // product.
  EXPECT_EQ(foreign_keys, kForeignKeys);
  EXPECT_EQ(unique, kUnique);
  std::set<std::string> expected_primary;
  // Every table has an id, but a table's revision is kept by its number.
  for (const auto& t : expected_tables()) expected_primary.insert(t == "table_revision" ? t + ".table_number" : t + ".id");
  EXPECT_EQ(primary, expected_primary);

  // No action on delete: the default RESTRICT, never a cascade.
  EXPECT_EQ(s.scalar("SELECT COUNT(*) FROM information_schema.REFERENTIAL_CONSTRAINTS "
                     "WHERE CONSTRAINT_SCHEMA = DATABASE() AND DELETE_RULE <> 'RESTRICT'")
                .as_int(),
            0);
  // The engine and collation are checked on every created table. The rfind(prefix, 0) == 0 form is
  // a starts-with test, so any utf8mb4 collation passes.
  for (const auto& row : s.query("SELECT TABLE_NAME, ENGINE, TABLE_COLLATION FROM information_schema.TABLES "
                                 "WHERE TABLE_SCHEMA = DATABASE()")) {
    EXPECT_EQ(row[1].as_string(), "InnoDB") << row[0].as_string();
    EXPECT_EQ(row[2].as_string().rfind("utf8mb4", 0), 0u) << row[0].as_string();
  }

  // Tables are only created on start-up, never seeded, so every table must be empty.
  for (const auto& [name, state] : snapshot()) EXPECT_NE(state.find("rows=0"), std::string::npos) << name;
}

TEST_F(Schema, SecondStartChangesNothing) {
  {
    Session s(pool());
    pos::model::create_missing_tables(s);
    // The row lets the snapshot comparison show that a second start neither deletes nor adds data.
    s.insert("INSERT INTO `user` (username, password, created_at) VALUES ('a', 'h', '2024-01-01 00:00:00')");
    s.commit();
  }
  auto before = snapshot();
  Session s(pool());
  // With every table present the call creates nothing and must return an empty list.
  EXPECT_TRUE(pos::model::create_missing_tables(s).empty());
  EXPECT_EQ(snapshot(), before);
}

TEST_F(Schema, ATableWithAnotherLayoutIsLeftAloneWhileTheOthersAreCreated) {
  {
    Session s(pool());
    // This discount table has a different layout from the declared one. Its row is committed so
    // that the comparison covers the data as well as the definition.
    s.exec("CREATE TABLE discount (id INT NOT NULL PRIMARY KEY, label TEXT) ENGINE=InnoDB");
    s.insert("INSERT INTO discount (id, label) VALUES (7, 'kept')");
    s.commit();
  }
  // at() throws if discount were missing from the snapshot, which would fail the test.
  auto before = snapshot().at("discount");
  Session s(pool());
  std::vector<std::string> created = pos::model::create_missing_tables(s);
  // All 24 declared tables minus the existing discount. No declared foreign key points at
  // discount, so the others can be created around it.
  EXPECT_EQ(created.size(), 23u);
  EXPECT_EQ(std::find(created.begin(), created.end(), "discount"), created.end());
  auto after = snapshot();
  EXPECT_EQ(after.size(), 24u);
  // The definition and the row count of the foreign-layout table must be exactly as before.
  EXPECT_EQ(after.at("discount"), before);
}

// A database made before the report indexes existed gains them on the next
// start, with its rows kept; a table that lacks an index's column is skipped.
TEST_F(Schema, AnExistingDatabaseGainsTheIndexesItLacks) {
  // STATISTICS lists a multi-column index once per column, so DISTINCT reduces it to one
  // table.index name.
  auto index_names = [](Session& s) {
    std::set<std::string> out;
    for (const auto& row : s.query("SELECT DISTINCT CONCAT(TABLE_NAME, '.', INDEX_NAME) FROM information_schema.STATISTICS "
                                   "WHERE TABLE_SCHEMA = DATABASE()"))
      out.insert(row[0].as_string());
    return out;
  };
  std::set<std::string> complete;
  {
    Session s(pool());
    pos::model::create_missing_tables(s);
    // The index set of a freshly created database is the target the repaired database must reach.
    complete = index_names(s);
    // As the tables stood before (the foreign key needs an index of its own once the wider one goes).
    s.exec("ALTER TABLE receipt_item ADD KEY receipt_id (receipt_id)");
    // This index stays in the expected set, since the later repair only adds indexes and does not
    // drop this one.
    complete.insert("receipt_item.receipt_id");
    // Dropping these five indexes turns the tables back into a layout that lacks them, which the
    // next start must repair.
    for (const char* drop : {"receipt_item DROP KEY ix_receipt_item_lines", "receipt_item DROP KEY ix_receipt_item_name",
                             "receipt_item DROP KEY ix_receipt_item_status", "receipt DROP KEY ix_receipt_created_sums",
                             "receipt DROP KEY ix_receipt_status"})
      s.exec(std::string("ALTER TABLE ") + drop);
    // A table of another layout: no table_number for its index.
    s.exec("DROP TABLE cart_item");
    // This replacement cart_item has neither table_number nor product_id.
    s.exec("CREATE TABLE cart_item (id INT NOT NULL PRIMARY KEY, label TEXT) ENGINE=InnoDB");
    s.insert("INSERT INTO `user` (username, password) VALUES ('a', 'h')");
    s.commit();
  }
  const auto before = snapshot();
  Session s(pool());
  // Every table already exists, so nothing is reported as created, yet the missing indexes must
  // still be added.
  EXPECT_TRUE(pos::model::create_missing_tables(s).empty());
  // The index on table_number cannot be built on the replacement table, so it is skipped.
  complete.erase("cart_item.ix_cart_item_table_number");
  // The product_id index belonged to the dropped cart_item and its foreign key, and the
  // replacement table never had it.
  complete.erase("cart_item.product_id");
  EXPECT_EQ(index_names(s), complete);
  const auto after = snapshot();
  // The skipped table keeps its definition and row count, and the user row committed before
  // survives.
  EXPECT_EQ(after.at("cart_item"), before.at("cart_item"));
  EXPECT_NE(after.at("user").find("rows=1"), std::string::npos);
  // All indexes are now in place, so a second repair adds nothing and leaves the snapshot
  // unchanged.
  EXPECT_TRUE(pos::model::add_missing_indexes(s).empty());
  EXPECT_EQ(snapshot(), after);
}

// New tables follow the database's own collation; user names compare without
// padding, so "bob " and "bob" are told apart by the unique key as by the lookup.
TEST_F(Schema, NewTablesTakeTheDatabasesCollationAndUserNamesDoNotPad) {
  struct Case {
    // The CHARACTER SET clause applied to the whole database before any table exists.
    const char* database;  // CHARACTER SET ... COLLATE ...
    const char* tables;
    const char* username;
  };
  const Case cases[] = {
      {"utf8mb4 COLLATE utf8mb4_unicode_ci", "utf8mb4_unicode_ci", "utf8mb4_unicode_nopad_ci"},
      {"utf8mb4 COLLATE utf8mb4_general_ci", "utf8mb4_general_ci", "utf8mb4_general_nopad_ci"},
      {"utf8mb4 COLLATE utf8mb4_bin", "utf8mb4_bin", "utf8mb4_nopad_bin"},
      {"utf8mb4 COLLATE utf8mb4_unicode_nopad_ci", "utf8mb4_unicode_nopad_ci", "utf8mb4_unicode_nopad_ci"},
      // Arabic names need utf8mb4 whatever the database holds.
      {"latin1 COLLATE latin1_swedish_ci", "utf8mb4_general_ci", "utf8mb4_general_nopad_ci"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.database);
    // Each case gets a fresh database on the same server. It is dropped when the loop iteration
    // ends, after the Session declared below it.
    TestDatabase database(database_->config());
    {
      Session s(database.pool());
      // ALTER DATABASE changes only the default for tables created afterwards, so it runs before
      // create_missing_tables.
      s.exec("ALTER DATABASE `" + database.name() + "` CHARACTER SET " + c.database);
      s.commit();
    }
    Session s(database.pool());
    pos::model::create_missing_tables(s);
    for (const auto& row : s.query("SELECT TABLE_NAME, TABLE_COLLATION FROM information_schema.TABLES "
                                   "WHERE TABLE_SCHEMA = DATABASE()"))
      EXPECT_EQ(row[1].as_string(), c.tables) << row[0].as_string();
    // The username column must use the no-pad variant of the tables' collation. In the latin1 case
    // that is the utf8mb4 one.
    EXPECT_EQ(s.scalar("SELECT COLLATION_NAME FROM information_schema.COLUMNS WHERE TABLE_SCHEMA = DATABASE() "
                       "AND TABLE_NAME = 'user' AND COLUMN_NAME = 'username'")
                  .as_string(),
              c.username);
    s.insert("INSERT INTO `user` (username, password) VALUES ('bob', 'h')");
    // Under a padding collation, bob with a trailing space would equal bob and hit the unique key.
    // Under no-pad the two are different names and both inserts must succeed.
    s.insert("INSERT INTO `user` (username, password) VALUES ('bob ', 'h')");
  }
}

// Runs without a database: it checks only the order in which the tables are declared.
TEST(SchemaDeclaration, EveryTableComesAfterTheTablesItReferences) {
  auto tables = pos::model::declared_tables();
  ASSERT_EQ(tables.size(), 24u);
  std::set<std::string> seen;
  for (const auto& t : tables) {
    // Each referenced table must already have been seen, so creating the tables in list order
    // never points a foreign key at a table that does not exist yet.
    for (const auto& r : t.references) EXPECT_TRUE(seen.count(r)) << t.name << " before " << r;
    seen.insert(t.name);
  }
  // The declared tables and the tables in kColumns must be the same set.
  EXPECT_EQ(seen, expected_tables());
}

}  // namespace

// What the routes test texts against is what the created columns hold:
// characters for VARCHAR, bytes for TEXT.
TEST_F(Schema, TextColumnSizesAreThoseOfTheCreatedColumns) {
  Session s(pool());
  pos::model::create_missing_tables(s);
  int text_columns = 0;
  // CHARACTER_MAXIMUM_LENGTH is non-null only for character and text types, so numeric and
  // datetime columns are left out.
  for (const auto& row : s.query("SELECT TABLE_NAME, COLUMN_NAME, DATA_TYPE, CHARACTER_MAXIMUM_LENGTH, "
                                 "CHARACTER_OCTET_LENGTH FROM information_schema.COLUMNS "
                                 "WHERE TABLE_SCHEMA = DATABASE() AND CHARACTER_MAXIMUM_LENGTH IS NOT NULL")) {
    const std::string table = row[0].as_string(), column = row[1].as_string(), type = row[2].as_string();
    SCOPED_TRACE(table + "." + column);
    const auto size = pos::model::text_column_size(table, column);
    // VARCHAR and CHAR are limited in characters, and their limit is compared with
    // CHARACTER_MAXIMUM_LENGTH. Other text types are limited in bytes, compared with
    // CHARACTER_OCTET_LENGTH.
    if (type == "varchar" || type == "char") {
      EXPECT_FALSE(size.in_bytes);
      EXPECT_EQ(static_cast<long long>(size.size), row[3].as_int());
    } else {
      EXPECT_TRUE(size.in_bytes);
      EXPECT_EQ(static_cast<long long>(size.size), row[4].as_int());
    }
    ++text_columns;
  }
  // The count makes sure every character or text column of the created layout has been checked
  // against text_column_size.
  EXPECT_EQ(text_columns, 38);
  // A numeric column and a name that is not a column of product are both rejected with
  // std::logic_error rather than given a size.
  EXPECT_THROW(pos::model::text_column_size("product", "selling_price"), std::logic_error);
  EXPECT_THROW(pos::model::text_column_size("product", "nmae"), std::logic_error);
}
