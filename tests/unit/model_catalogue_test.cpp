/*
 * Checks the catalogue model (products, recipe lines, categories, suppliers and preparation
 * methods) against a real database through the ModelDbTest fixture. seed_catalogue makes a
 * category and a supplier under a distinct label and seed_product adds products to them; each test
 * then drives the model functions and reads rows back through the model or by plain SQL. Together
 * they pin down column defaults, code uniqueness, which deletes cascade and which a reference
 * refuses, how ingredients are left out of product counts, and which timestamp an update touches.
 */
#include <gtest/gtest.h>

#include "core/model/catalogue.hpp"
#include "core/model/sales.hpp"
#include "db_test_support.hpp"
#include "model_seed.hpp"

namespace {

namespace model = pos::model;
using pos::db::Error;
using pos::db::Session;
using pos::testing::seed_catalogue;
using pos::testing::seed_product;

// The fixture adds nothing to ModelDbTest.
class Catalogue : public pos::testing::ModelDbTest {};

TEST_F(Catalogue, ANewProductTakesTheDefaults) {
  Session s(pool());
  auto c = seed_catalogue(s, "defaults");
  model::NewProduct p;
  p.code = "D-1";
  p.name = "Tea";
  p.category_id = c.category_id;
  p.supplier_id = c.supplier_id;
  p.cost_price = 1.25;
  p.selling_price = 3.5;
  // Only code, name, category, supplier and prices are set, so every other column read below holds
  // its default.
  long long id = model::insert_product(s, p);
  auto row = s.query_one("SELECT has_tax, is_ingredient, product_type, stock_quantity, min_stock, unit, created_at "
                         "FROM product WHERE id = ?",
                         {id});
  ASSERT_TRUE(row);
  EXPECT_EQ((*row)["has_tax"].as_int(), 0);
  EXPECT_EQ((*row)["is_ingredient"].as_int(), 0);
  EXPECT_EQ((*row)["product_type"].as_string(), "each");
  EXPECT_EQ((*row)["stock_quantity"].as_double(), 0.0);
  EXPECT_EQ((*row)["min_stock"].as_double(), 5.0);
  EXPECT_TRUE((*row)["unit"].is_null());
  EXPECT_EQ((*row)["created_at"].as_string().size(), 19u);  // "YYYY-MM-DD HH:MM:SS"
  auto product = model::find_product(s, id);
  ASSERT_TRUE(product);
  EXPECT_EQ(product->cost_price, 1.25);
  // A product with has_tax 0 is not taxed.
  EXPECT_FALSE(product->taxed());
  EXPECT_FALSE(product->is_kit());
}

TEST_F(Catalogue, CodesAreUniqueOverEveryKindNamesAreNot) {
  Session s(pool());
  auto c = seed_catalogue(s, "unique");
  seed_product(s, c, "U-1");
  // The last argument true seeds an ingredient, which the count test below relies on.
  seed_product(s, c, "U-ING", 0, true);
  try {
    // Codes are unique across products and ingredients alike, so reusing one as a product is a
    // duplicate-key error.
    seed_product(s, c, "U-ING");  // same code, other kind
    FAIL() << "duplicate code accepted";
  } catch (const Error& e) {
    EXPECT_TRUE(e.duplicate_key()) << e.what();
  }
  // A second product may repeat a name as long as its code differs.
  model::NewProduct same_name{.code = "U-2", .name = "Product U-1", .category_id = c.category_id,
                              .supplier_id = c.supplier_id};
  EXPECT_GT(model::insert_product(s, same_name), 0);
  // A category id of 0 matches no row, so the insert fails.
  EXPECT_THROW(seed_product(s, pos::testing::Catalogue{c.user_id, 0, c.supplier_id}, "U-3"), Error);
}

TEST_F(Catalogue, DeletingACompositeProductTakesItsRecipeLines) {
  Session s(pool());
  auto c = seed_catalogue(s, "cascade");
  long long flour = seed_product(s, c, "C-FLOUR", 10, true);
  long long sugar = seed_product(s, c, "C-SUGAR", 10, true);
  long long cake = seed_product(s, c, "C-CAKE");
  // The composite product gets two ingredient lines with their quantities.
  model::insert_recipe_line(s, cake, flour, 0.5);
  model::insert_recipe_line(s, cake, sugar, 0.25);
  ASSERT_EQ(model::recipe_lines(s, cake).size(), 2u);
  EXPECT_EQ(model::recipes_using(s, flour).size(), 1u);
  // Deleting the composite removes its recipe lines with it, while the ingredients they point at
  // stay.
  model::delete_product(s, cake);
  s.commit();
  EXPECT_FALSE(model::find_product(s, cake));
  EXPECT_TRUE(model::recipe_lines(s, cake).empty());
  EXPECT_TRUE(model::find_product(s, flour));  // ingredients stay
}

TEST_F(Catalogue, AnIngredientInUseCannotBeDeletedAndNothingChanges) {
  Session s(pool());
  auto c = seed_catalogue(s, "in-use");
  long long milk = seed_product(s, c, "I-MILK", 3, true);
  long long latte = seed_product(s, c, "I-LATTE");
  long long line = model::insert_recipe_line(s, latte, milk, 0.2);
  s.commit();
  try {
    // The latte's recipe line refers to the milk, so the delete fails with a foreign key error.
    model::delete_product(s, milk);
    FAIL() << "ingredient in use was deleted";
  } catch (const Error& e) {
    EXPECT_TRUE(e.foreign_key()) << e.what();
  }
  // The transaction stays usable and holds nothing of the attempt.
  s.insert("INSERT INTO category (name, created_at) VALUES ('after', ?)", {pos::db::utc_now()});
  s.commit();
  EXPECT_TRUE(model::find_product(s, milk));
  ASSERT_EQ(model::recipe_lines(s, latte).size(), 1u);
  EXPECT_EQ(model::recipe_lines(s, latte)[0].id, line);
}

TEST_F(Catalogue, AProductWithACartLineCannotBeDeleted) {
  Session s(pool());
  auto c = seed_catalogue(s, "cart");
  long long soup = seed_product(s, c, "K-SOUP");
  // A cart item on table 5 refers to the soup, so the delete is refused and both rows remain.
  model::insert_cart_item(s, 5, soup, 2, 4.5);
  EXPECT_THROW(model::delete_product(s, soup), Error);
  EXPECT_TRUE(model::find_product(s, soup));
  EXPECT_EQ(model::cart_items_of_table(s, 5).size(), 1u);
}

TEST_F(Catalogue, ProductsCountLeavesOutIngredientsOnly) {
  Session s(pool());
  auto c = seed_catalogue(s, "count");
  auto other = seed_catalogue(s, "count-empty");
  seed_product(s, c, "N-1");
  seed_product(s, c, "N-2", 0, true);
  long long null_flag = seed_product(s, c, "N-3");
  // A NULL is_ingredient counts as not an ingredient: of the three products, N-1 and N-3 are
  // counted and N-2 is not.
  s.exec("UPDATE product SET is_ingredient = NULL WHERE id = ?", {null_flag});

  // Listing by category keeps ingredients; only the counts leave them out.
  EXPECT_EQ(model::products_of_category(s, c.category_id).size(), 3u);
  EXPECT_EQ(model::category_products_count(s, c.category_id), 2);
  EXPECT_EQ(model::supplier_products_count(s, c.supplier_id), 2);
  EXPECT_EQ(model::find_category(s, c.category_id)->products_count, 2);
  EXPECT_EQ(model::find_supplier(s, c.supplier_id)->products_count, 2);
  // A catalogue with no products reports 0.
  EXPECT_EQ(model::find_category(s, other.category_id)->products_count, 0);
  EXPECT_EQ(model::find_supplier(s, other.supplier_id)->products_count, 0);
  // all_categories carries the same count as find_category.
  for (const auto& cat : model::all_categories(s)) {
    if (cat.id == c.category_id) {
      EXPECT_EQ(cat.products_count, 2);
    }
  }
}

TEST_F(Catalogue, ASupplierOrCategoryInUseCannotBeDeleted) {
  Session s(pool());
  auto c = seed_catalogue(s, "in-use-2");
  seed_product(s, c, "G-1");
  EXPECT_THROW(model::delete_supplier(s, c.supplier_id), Error);
  // Rolls back after the refused supplier delete; the category case then runs in a second session.
  s.rollback();
  Session t(pool());
  auto d = seed_catalogue(t, "in-use-3");
  seed_product(t, d, "G-2");
  EXPECT_THROW(model::delete_category(t, d.category_id), Error);
}

TEST_F(Catalogue, UpdatingAPreparationMethodStampsOnlyUpdatedAt) {
  Session s(pool());
  auto c = seed_catalogue(s, "prep");
  long long kit = seed_product(s, c, "P-KIT");
  // The method has no notes, given as nullopt.
  long long id = model::insert_preparation_method(s, {kit, "Boil\n\nServe", 12, std::nullopt});
  auto stored = model::find_preparation_method(s, id);
  ASSERT_TRUE(stored);
  // On insert both stamps hold the same time.
  EXPECT_EQ(stored->created_at, stored->updated_at);
  EXPECT_FALSE(stored->notes);
  // Old stamps are written directly so that a change in updated_at shows even within the same
  // second.
  s.exec("UPDATE preparation_methods SET created_at = '2020-01-01 00:00:00', updated_at = '2020-01-01 00:00:00' "
         "WHERE id = ?",
         {id});
  auto method = *model::find_preparation_method(s, id);
  method.prep_time = 15;
  model::update_preparation_method(s, method);
  auto after = model::find_preparation_method(s, id);
  EXPECT_EQ(after->prep_time, 15);
  EXPECT_EQ(after->created_at, "2020-01-01 00:00:00");
  EXPECT_NE(after->updated_at, "2020-01-01 00:00:00");
  // preparation_method_of finds the method by its product.
  EXPECT_EQ(model::preparation_method_of(s, kit)->id, id);
  // A product with a preparation method cannot go either.
  EXPECT_THROW(model::delete_product(s, kit), Error);
}

}  // namespace
