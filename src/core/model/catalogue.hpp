#pragma once
// Suppliers, categories, products with their recipes, preparation methods.
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "platform/db/db.hpp"

namespace pos::model {

struct Supplier {
  long long id = 0;
  std::string name;
  std::optional<std::string> phone;
  std::optional<std::string> email;
  std::optional<std::string> created_at;
  // Products of the supplier that are not ingredients (a NULL flag counts).
  long long products_count = 0;

  static Supplier from_row(const db::Row& row);
};

struct NewSupplier {
  std::string name;
  std::optional<std::string> phone;
  std::optional<std::string> email;
};

struct Category {
  long long id = 0;
  std::string name;
  std::optional<std::string> description;
  std::optional<std::string> created_at;
  long long products_count = 0;  // as for Supplier

  static Category from_row(const db::Row& row);
};

struct NewCategory {
  std::string name;
  std::optional<std::string> description;
};

struct Product {
  long long id = 0;
  std::string code;
  std::string name;
  long long category_id = 0;
  long long supplier_id = 0;
  double cost_price = 0;
  double selling_price = 0;
  std::optional<bool> has_tax;
  std::optional<bool> is_ingredient;
  std::optional<std::string> product_type;
  std::optional<double> stock_quantity;
  std::optional<double> min_stock;
  std::optional<std::string> unit;
  std::optional<std::string> created_at;

  bool taxed() const { return has_tax.value_or(false); }
  bool ingredient() const { return is_ingredient.value_or(false); }
  bool is_kit() const { return product_type.value_or("") == "kit"; }
  double stock() const { return stock_quantity.value_or(0.0); }  // NULL stock is 0

  static Product from_row(const db::Row& row);
};

// A product to insert; members left alone take the defaults of a new product.
struct NewProduct {
  std::string code;
  std::string name;
  long long category_id = 0;
  long long supplier_id = 0;
  double cost_price = 0;
  double selling_price = 0;
  bool has_tax = false;
  bool is_ingredient = false;
  std::string product_type = "each";
  double stock_quantity = 0;
  double min_stock = 5;
  std::optional<std::string> unit;
};

// One line of a composite product's recipe: `quantity` of the ingredient per
// unit of the product.
struct ProductIngredient {
  long long id = 0;
  long long product_id = 0;
  long long ingredient_id = 0;
  double quantity = 0;

  static ProductIngredient from_row(const db::Row& row);
};

struct PreparationMethod {
  long long id = 0;
  long long product_id = 0;
  std::string preparation_method;  // steps, one per line
  long long prep_time = 0;         // minutes
  std::optional<std::string> notes;
  std::optional<std::string> created_at;
  std::optional<std::string> updated_at;

  static PreparationMethod from_row(const db::Row& row);
};

struct NewPreparationMethod {
  long long product_id = 0;
  std::string preparation_method;
  long long prep_time = 0;
  std::optional<std::string> notes;
};

// Suppliers
std::optional<Supplier> find_supplier(db::Session& s, long long id);
std::optional<Supplier> find_supplier_by_name(db::Session& s, std::string_view name);  // first match
// The id alone, without counting the supplier's products: for lookups row by row.
std::optional<long long> find_supplier_id_by_name(db::Session& s, std::string_view name);
std::vector<Supplier> all_suppliers(db::Session& s);
long long insert_supplier(db::Session& s, const NewSupplier& supplier);
void update_supplier(db::Session& s, const Supplier& supplier);
// Fails with a foreign-key db::Error while a product or purchase names it.
void delete_supplier(db::Session& s, long long id);
long long supplier_products_count(db::Session& s, long long supplier_id);

// Categories
std::optional<Category> find_category(db::Session& s, long long id);
std::optional<Category> find_category_by_name(db::Session& s, std::string_view name);  // first match
std::optional<long long> find_category_id_by_name(db::Session& s, std::string_view name);
std::vector<Category> all_categories(db::Session& s);
long long insert_category(db::Session& s, const NewCategory& category);
void update_category(db::Session& s, const Category& category);
void delete_category(db::Session& s, long long id);
long long category_products_count(db::Session& s, long long category_id);

// Products

// SQL that the text column `column` holds exactly `value` (an expression, or
// "?" to be bound twice): letter case, accents and trailing blanks count. The
// comparison under the column's collation comes first, so an index on the
// column still finds the candidates.
std::string exact_text_match(std::string_view column, std::string_view value);

std::optional<Product> find_product(db::Session& s, long long id);
std::optional<Product> find_product_by_code(db::Session& s, std::string_view code);
// The lowest id among the products of exactly that name.
std::optional<Product> find_product_by_name(db::Session& s, std::string_view name);
// The id of the product whose code is exactly each of `codes` (letter case
// and blanks count), in a few statements; in the order given.
std::vector<std::optional<long long>> product_ids_by_codes(db::Session& s, const std::vector<std::string>& codes);
// find_product_by_name for each name, in one statement; in the order given.
std::vector<std::optional<Product>> find_products_by_names(db::Session& s, const std::vector<std::string>& names);
// The statement behind find_products_by_names, for joining other reads to it:
// one look-up of the name index for the distinct names (`params` gets them),
// whose rows are `lead` (column text of the caller's, no outside input), then
// the columns of every product whose name equals one of them under the
// column's collation. ProductsByName keeps the exact matches among them.
// product_column_count() is how many columns a product has there.
std::string products_by_names_select(const std::vector<std::string>& names, db::Params& params,
                                     std::string_view lead);
// The rows of that statement, made into find_product_by_name's answers: a name
// is matched byte for byte (the comparison exact_text_match adds to the
// collation's), and among products of one name the lowest id wins.
class ProductsByName {
 public:
  void add(const db::Row& row);
  // The product of exactly each name; in the order given.
  std::vector<std::optional<Product>> of(const std::vector<std::string>& names) const;

 private:
  std::unordered_map<std::string, Product> by_name_;
};
std::size_t product_column_count();
// The columns Product::from_row reads, each as `alias`.column, for joining a
// product row to another table's.
std::string product_columns(std::string_view alias);
// The products with these ids, in one statement; in the order given.
std::vector<std::optional<Product>> find_products(db::Session& s, const std::vector<long long>& ids);
// The lowest id among the products flagged as ingredients with exactly that name.
std::optional<Product> find_ingredient_by_name(db::Session& s, std::string_view name);
// The first product (lowest id) whose name contains `term`, ignoring letter
// case. The term is a LIKE pattern: its '%' and '_' keep their wildcard sense.
std::optional<Product> find_product_name_like(db::Session& s, std::string_view term);
std::vector<Product> all_products(db::Session& s);
// What a stock count covers and a purchase may buy: every ingredient, and
// every other product that is the dish of no recipe line (a NULL is_ingredient
// counts as not an ingredient). The SQL condition over the `product` table,
// which the query must name `product`.
std::string_view countable_product_condition();
// The countable products, ingredients first, then the others; each group by id.
std::vector<Product> countable_products(db::Session& s);
// The countable products whose name or code contains `term`, ignoring letter
// case, by id. The term is a LIKE pattern: '%' and '_' keep their sense.
std::vector<Product> search_countable_products(db::Session& s, std::string_view term);
std::vector<Product> products_of_category(db::Session& s, long long category_id);  // ingredients included
std::vector<Product> products_of_supplier(db::Session& s, long long supplier_id);  // ingredients included
// The stock is stored on the stock's decimals (kStockDecimals).
long long insert_product(db::Session& s, const NewProduct& product);
// Writes every column but id and created_at; stock moves go through the
// stock helpers instead, so a concurrent sale is never overwritten.
void update_product(db::Session& s, const Product& product);
// Deletes the product with its own recipe lines. When anything else still
// refers to it (a recipe using it as ingredient, cart lines, preparation
// methods, counts, write-offs) it throws the foreign-key db::Error and leaves
// the transaction as it was before the call.
void delete_product(db::Session& s, long long id);

// Recipes
std::vector<ProductIngredient> recipe_lines(db::Session& s, long long product_id);
std::vector<ProductIngredient> recipes_using(db::Session& s, long long ingredient_id);
// The quantity is stored on the stock's decimals, so that whole units sold
// take stock that stays on them.
long long insert_recipe_line(db::Session& s, long long product_id, long long ingredient_id, double quantity);
long long delete_recipe_lines(db::Session& s, long long product_id);
void delete_recipe_line(db::Session& s, long long line_id);

// Preparation methods
std::optional<PreparationMethod> find_preparation_method(db::Session& s, long long id);
// The first method the database yields for the product.
std::optional<PreparationMethod> preparation_method_of(db::Session& s, long long product_id);
std::vector<PreparationMethod> all_preparation_methods(db::Session& s);
long long insert_preparation_method(db::Session& s, const NewPreparationMethod& method);
// Stamps updated_at; created_at stays.
void update_preparation_method(db::Session& s, const PreparationMethod& method);
void delete_preparation_method(db::Session& s, long long id);

}  // namespace pos::model
