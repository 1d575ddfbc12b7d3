/*
 * Maps rows of the supplier, category, product, product_ingredient and preparation_methods tables
 * to the model structs, and wraps each read and write as a function on a db::Session. Reads glue a
 * shared SELECT text to a WHERE tail, and each from_row reads columns by the names that text
 * gives, so the two must change together. Batch look-ups (by codes, names or ids) fetch the
 * distinct keys in one or a few statements, then lay the answers back out in the caller's order,
 * leaving nullopt where nothing matched. Writes stamp times with db::utc_now() and round stock
 * quantities with round_stock.
 */
#include "core/model/catalogue.hpp"

#include <algorithm>
#include <atomic>
#include <map>
#include <unordered_map>

#include "core/model/detail.hpp"
#include "platform/util/cents.hpp"

namespace pos::model {

namespace {

// A product counts unless it is flagged as an ingredient; NULL counts.
constexpr const char* kSupplierSelect =
    "SELECT s.id, s.name, s.phone, s.email, s.created_at, "
    "(SELECT COUNT(*) FROM product p WHERE p.supplier_id = s.id AND COALESCE(p.is_ingredient, 0) = 0) "
    "AS products_count FROM supplier s";
constexpr const char* kCategorySelect =
    "SELECT c.id, c.name, c.description, c.created_at, "
    "(SELECT COUNT(*) FROM product p WHERE p.category_id = c.id AND COALESCE(p.is_ingredient, 0) = 0) "
    "AS products_count FROM category c";
// product_column_names splits this text on ", " between "SELECT " and " FROM ", so it must stay a
// plain column list: an expression with its own ", " or " FROM " would break product_columns and
// product_column_count.
constexpr const char* kProductSelect =
    "SELECT id, code, name, category_id, supplier_id, cost_price, selling_price, has_tax, is_ingredient, "
    "product_type, stock_quantity, min_stock, unit, created_at FROM product";
constexpr const char* kRecipeSelect = "SELECT id, product_id, ingredient_id, quantity FROM product_ingredient";
constexpr const char* kMethodSelect =
    "SELECT id, product_id, preparation_method, prep_time, notes, created_at, updated_at FROM preparation_methods";

// `rest` is pasted on as is, so every tail passed here starts with a space.
std::string sql(const char* select, const char* rest) { return std::string(select) + rest; }

}  // namespace

// The members are set in declaration order; products_count exists only in kSupplierSelect's rows,
// so a bare "SELECT id FROM supplier" row cannot go through here.
Supplier Supplier::from_row(const db::Row& row) {
  return Supplier{row["id"].as_int(),         row["name"].as_string(),       row["phone"].opt_string(),
                  row["email"].opt_string(),  row["created_at"].opt_string(), row["products_count"].as_int()};
}

Category Category::from_row(const db::Row& row) {
  return Category{row["id"].as_int(), row["name"].as_string(), row["description"].opt_string(),
                  row["created_at"].opt_string(), row["products_count"].as_int()};
}

// Columns are read by name, so any statement feeding this must yield every column of
// kProductSelect; joins get them from product_columns.
Product Product::from_row(const db::Row& row) {
  Product p;
  p.id = row["id"].as_int();
  p.code = row["code"].as_string();
  p.name = row["name"].as_string();
  p.category_id = row["category_id"].as_int();
  p.supplier_id = row["supplier_id"].as_int();
  p.cost_price = row["cost_price"].as_double();
  p.selling_price = row["selling_price"].as_double();
  p.has_tax = detail::opt_bool(row["has_tax"]);
  p.is_ingredient = detail::opt_bool(row["is_ingredient"]);
  p.product_type = row["product_type"].opt_string();
  p.stock_quantity = row["stock_quantity"].opt_double();
  p.min_stock = row["min_stock"].opt_double();
  p.unit = row["unit"].opt_string();
  p.created_at = row["created_at"].opt_string();
  return p;
}

ProductIngredient ProductIngredient::from_row(const db::Row& row) {
  return ProductIngredient{row["id"].as_int(), row["product_id"].as_int(), row["ingredient_id"].as_int(),
                           row["quantity"].as_double()};
}

PreparationMethod PreparationMethod::from_row(const db::Row& row) {
  return PreparationMethod{row["id"].as_int(),
                           row["product_id"].as_int(),
                           row["preparation_method"].as_string(),
                           row["prep_time"].as_int(),
                           row["notes"].opt_string(),
                           row["created_at"].opt_string(),
                           row["updated_at"].opt_string()};
}

// Suppliers

std::optional<Supplier> find_supplier(db::Session& s, long long id) {
  return detail::map_row<Supplier>(s.query_one(sql(kSupplierSelect, " WHERE s.id = ?"), {id}), Supplier::from_row);
}

std::optional<Supplier> find_supplier_by_name(db::Session& s, std::string_view name) {
  return detail::map_row<Supplier>(s.query_one(sql(kSupplierSelect, " WHERE s.name = ? LIMIT 1"), {name}),
                                   Supplier::from_row);
}

// Reads column 0 alone and skips kSupplierSelect's per-row product count, which a caller resolving
// many names one row at a time would otherwise pay each time.
std::optional<long long> find_supplier_id_by_name(db::Session& s, std::string_view name) {
  const auto row = s.query_one("SELECT id FROM supplier WHERE name = ? LIMIT 1", {name});
  return row ? std::optional((*row)[0].as_int()) : std::nullopt;
}

std::vector<Supplier> all_suppliers(db::Session& s) {
  return detail::map_rows<Supplier>(s.query(kSupplierSelect), Supplier::from_row);
}

long long insert_supplier(db::Session& s, const NewSupplier& supplier) {
  return s.insert("INSERT INTO supplier (name, phone, email, created_at) VALUES (?, ?, ?, ?)",
                  {supplier.name, supplier.phone, supplier.email, db::utc_now()});
}

void update_supplier(db::Session& s, const Supplier& supplier) {
  s.exec("UPDATE supplier SET name = ?, phone = ?, email = ? WHERE id = ?",
         {supplier.name, supplier.phone, supplier.email, supplier.id});
}

void delete_supplier(db::Session& s, long long id) { s.exec("DELETE FROM supplier WHERE id = ?", {id}); }

// Same condition as the products_count subquery of kSupplierSelect; keep the two in step so list
// and check agree.
long long supplier_products_count(db::Session& s, long long supplier_id) {
  return s.scalar("SELECT COUNT(*) FROM product WHERE supplier_id = ? AND COALESCE(is_ingredient, 0) = 0",
                  {supplier_id})
      .as_int();
}

// Categories

std::optional<Category> find_category(db::Session& s, long long id) {
  return detail::map_row<Category>(s.query_one(sql(kCategorySelect, " WHERE c.id = ?"), {id}), Category::from_row);
}

std::optional<Category> find_category_by_name(db::Session& s, std::string_view name) {
  return detail::map_row<Category>(s.query_one(sql(kCategorySelect, " WHERE c.name = ? LIMIT 1"), {name}),
                                   Category::from_row);
}

std::optional<long long> find_category_id_by_name(db::Session& s, std::string_view name) {
  const auto row = s.query_one("SELECT id FROM category WHERE name = ? LIMIT 1", {name});
  return row ? std::optional((*row)[0].as_int()) : std::nullopt;
}

std::vector<Category> all_categories(db::Session& s) {
  return detail::map_rows<Category>(s.query(kCategorySelect), Category::from_row);
}

long long insert_category(db::Session& s, const NewCategory& category) {
  return s.insert("INSERT INTO category (name, description, created_at) VALUES (?, ?, ?)",
                  {category.name, category.description, db::utc_now()});
}

void update_category(db::Session& s, const Category& category) {
  s.exec("UPDATE category SET name = ?, description = ? WHERE id = ?",
         {category.name, category.description, category.id});
}

void delete_category(db::Session& s, long long id) { s.exec("DELETE FROM category WHERE id = ?", {id}); }

// Mirrors kCategorySelect's subquery, as supplier_products_count mirrors the supplier one.
long long category_products_count(db::Session& s, long long category_id) {
  return s.scalar("SELECT COUNT(*) FROM product WHERE category_id = ? AND COALESCE(is_ingredient, 0) = 0",
                  {category_id})
      .as_int();
}

// Products

std::string exact_text_match(std::string_view column, std::string_view value) {
  const std::string c(column), v(value);
  // With ("name", "?") this yields "(name = ? AND BINARY name = BINARY ?)": two placeholders, so
  // callers bind the value twice. Under a case-insensitive collation "Cafe" passes the first test
  // against "cafe" but fails the BINARY one.
  return "(" + c + " = " + v + " AND BINARY " + c + " = BINARY " + v + ")";
}

std::optional<Product> find_product(db::Session& s, long long id) {
  return detail::map_row<Product>(s.query_one(sql(kProductSelect, " WHERE id = ?"), {id}), Product::from_row);
}

std::optional<Product> find_product_by_code(db::Session& s, std::string_view code) {
  return detail::map_row<Product>(s.query_one(sql(kProductSelect, " WHERE code = ?"), {code}), Product::from_row);
}

std::optional<Product> find_product_by_name(db::Session& s, std::string_view name) {
  // `name` is bound twice, once for each "?" that exact_text_match writes.
  return detail::map_row<Product>(
      s.query_one(sql(kProductSelect, " WHERE ") + exact_text_match("name", "?") + " ORDER BY id LIMIT 1", {name, name}),
      Product::from_row);
}

std::optional<Product> find_ingredient_by_name(db::Session& s, std::string_view name) {
  return detail::map_row<Product>(
      s.query_one(sql(kProductSelect, " WHERE ") + exact_text_match("name", "?") + " AND is_ingredient = 1 ORDER BY id LIMIT 1",
                  {name, name}),
      Product::from_row);
}

std::optional<Product> find_product_name_like(db::Session& s, std::string_view term) {
  // The term sits between two '%' inside SQL, so it is still bound as a parameter; ORDER BY id
  // LIMIT 1 picks the lowest id among all matches.
  return detail::map_row<Product>(
      s.query_one(sql(kProductSelect, " WHERE LOWER(name) LIKE LOWER(CONCAT('%', ?, '%')) ORDER BY id LIMIT 1"),
                  {term}),
      Product::from_row);
}

std::vector<Product> all_products(db::Session& s) {
  return detail::map_rows<Product>(s.query(kProductSelect), Product::from_row);
}

std::string_view countable_product_condition() {
  // Both product.is_ingredient and product.id refer to the outer query's table, which is why
  // callers must alias it `product`.
  return "(COALESCE(product.is_ingredient, 0) = 1 OR NOT EXISTS "
         "(SELECT 1 FROM product_ingredient r WHERE r.product_id = product.id))";
}

std::vector<Product> countable_products(db::Session& s) {
  const std::string query = std::string(kProductSelect) + " WHERE " + std::string(countable_product_condition()) +
                            " ORDER BY COALESCE(is_ingredient, 0) = 1 DESC, id";
  return detail::map_rows<Product>(s.query(query), Product::from_row);
}

std::vector<Product> search_countable_products(db::Session& s, std::string_view term) {
  const std::string query = std::string(kProductSelect) +
                            " WHERE (LOWER(name) LIKE LOWER(CONCAT('%', ?, '%')) OR "
                            "LOWER(code) LIKE LOWER(CONCAT('%', ?, '%'))) AND " +
                            std::string(countable_product_condition()) + " ORDER BY id";
  // The term is bound twice: once for the name pattern, once for the code pattern.
  return detail::map_rows<Product>(s.query(query, {term, term}), Product::from_row);
}

std::vector<Product> products_of_category(db::Session& s, long long category_id) {
  return detail::map_rows<Product>(s.query(sql(kProductSelect, " WHERE category_id = ?"), {category_id}),
                                   Product::from_row);
}

std::vector<Product> products_of_supplier(db::Session& s, long long supplier_id) {
  return detail::map_rows<Product>(s.query(sql(kProductSelect, " WHERE supplier_id = ?"), {supplier_id}),
                                   Product::from_row);
}

long long insert_product(db::Session& s, const NewProduct& p) {
  // Only stock_quantity goes through round_stock; min_stock and the prices are stored as given.
  return s.insert(
      "INSERT INTO product (code, name, category_id, supplier_id, cost_price, selling_price, has_tax, "
      "is_ingredient, product_type, stock_quantity, min_stock, unit, created_at) "
      "VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)",
      {p.code, p.name, p.category_id, p.supplier_id, p.cost_price, p.selling_price, p.has_tax, p.is_ingredient,
       p.product_type, round_stock(p.stock_quantity), p.min_stock, p.unit, db::utc_now()});
}

void update_product(db::Session& s, const Product& p) {
  // stock_quantity and created_at are absent from the SET list, so an edit form never overwrites
  // stock changed meanwhile by a sale.
  s.exec(
      "UPDATE product SET code = ?, name = ?, category_id = ?, supplier_id = ?, cost_price = ?, "
      "selling_price = ?, has_tax = ?, is_ingredient = ?, product_type = ?, min_stock = ?, unit = ? "
      "WHERE id = ?",
      {p.code, p.name, p.category_id, p.supplier_id, p.cost_price, p.selling_price, p.has_tax, p.is_ingredient,
       p.product_type, p.min_stock, p.unit, p.id});
}

void delete_product(db::Session& s, long long id) {
  // A savepoint keeps the caller's transaction usable (and the recipe lines
  // in place) when the product itself cannot go.
  static std::atomic<unsigned long> counter{0};
  // The static atomic counter gives each call its own savepoint name across threads, so a nested
  // or repeated call never releases or rolls back another's mark.
  std::string mark = "delete_product_" + std::to_string(counter.fetch_add(1));
  s.savepoint(mark);
  try {
    // The product's own recipe lines refer to it, so they go first; the product row can then go
    // unless something else still names it.
    s.exec("DELETE FROM product_ingredient WHERE product_id = ?", {id});
    s.exec("DELETE FROM product WHERE id = ?", {id});
  } catch (const db::Error& e) {
    // After a lost connection there is no transaction left to roll back to, so only the error is
    // passed on.
    if (!e.connection_lost()) s.rollback_to(mark);
    throw;
  }
  // Reached only when both deletes succeeded; on failure the mark was rolled back instead.
  s.release_savepoint(mark);
}

// Recipes

std::vector<ProductIngredient> recipe_lines(db::Session& s, long long product_id) {
  return detail::map_rows<ProductIngredient>(s.query(sql(kRecipeSelect, " WHERE product_id = ?"), {product_id}),
                                             ProductIngredient::from_row);
}

std::vector<std::optional<long long>> product_ids_by_codes(db::Session& s, const std::vector<std::string>& codes) {
  std::vector<std::optional<long long>> out(codes.size());
  // Sorting and unique drop repeated codes, so each is sent once however often the caller lists
  // it.
  std::vector<std::string> distinct(codes);
  std::sort(distinct.begin(), distinct.end());
  distinct.erase(std::unique(distinct.begin(), distinct.end()), distinct.end());
  // The database finds the codes under the column's collation; the exact
  // comparison is made here, so one index look-up serves each code.
  std::unordered_map<std::string, long long> found;
  // Caps the placeholders per statement: 12,000 distinct codes run as three statements of 5000,
  // 5000 and 2000.
  constexpr std::size_t kChunk = 5000;
  for (std::size_t first = 0; first < distinct.size(); first += kChunk) {
    const std::size_t n = std::min(kChunk, distinct.size() - first);
    const db::Params params(distinct.begin() + static_cast<std::ptrdiff_t>(first),
                            distinct.begin() + static_cast<std::ptrdiff_t>(first + n));
    for (const auto& row :
         s.query("SELECT id, code FROM product WHERE code IN (" + detail::placeholders(n) + ")", params))
      found.emplace(row["code"].as_string(), row["id"].as_int());
  }
  // Each input slot, duplicates included, gets its own answer; codes with no exact row stay
  // nullopt.
  for (std::size_t i = 0; i < codes.size(); ++i)
    if (const auto it = found.find(codes[i]); it != found.end()) out[i] = it->second;
  return out;
}

namespace {
// The column names of kProductSelect, read from it once.
const std::vector<std::string_view>& product_column_names() {
  // A function-local static is built once, and its start is thread-safe under C++11, so concurrent
  // first calls are fine.
  static const std::vector<std::string_view> names = [] {
    std::string_view select(kProductSelect);
    // For "SELECT id, code FROM product" this leaves "id, code", then the loop yields {"id",
    // "code"}. The views point into the string literal, which lives for the whole program.
    select = select.substr(std::string_view("SELECT ").size());
    select = select.substr(0, select.find(" FROM "));
    std::vector<std::string_view> out;
    while (!select.empty()) {
      const auto comma = select.find(", ");
      out.push_back(select.substr(0, comma));
      select = comma == std::string_view::npos ? std::string_view() : select.substr(comma + 2);
    }
    return out;
  }();
  return names;
}
}  // namespace

std::size_t product_column_count() { return product_column_names().size(); }

std::string product_columns(std::string_view alias) {
  std::string out;
  for (std::string_view name : product_column_names()) {
    if (!out.empty()) out += ", ";
    // With alias "p" this gives "p.id, p.code, p.name, ...", in kProductSelect's order.
    out += std::string(alias) + "." + std::string(name);
  }
  return out;
}

std::string products_by_names_select(const std::vector<std::string>& names, db::Params& params,
                                     std::string_view lead) {
  std::vector<std::string> distinct(names);
  std::sort(distinct.begin(), distinct.end());
  distinct.erase(std::unique(distinct.begin(), distinct.end()), distinct.end());
  // Appended, not assigned, so placeholders the caller already bound for its own part stay ahead
  // of these names.
  params.insert(params.end(), distinct.begin(), distinct.end());
  // No separator is put after `lead`, so a non-empty lead must end with ", " itself; an empty
  // names list would give "IN ()", which find_products_by_names avoids by returning early.
  return "SELECT " + std::string(lead) + product_columns("p") + " FROM product p WHERE p.name IN (" +
         detail::placeholders(distinct.size()) + ")";
}

void ProductsByName::add(const db::Row& row) {
  Product product = Product::from_row(row);
  // try_emplace keeps the first row of a name; a later row with a lower id replaces it, so the
  // lowest id wins whatever order the rows come in.
  auto [kept, added] = by_name_.try_emplace(product.name, product);
  if (!added && product.id < kept->second.id) kept->second = std::move(product);
}

std::vector<std::optional<Product>> ProductsByName::of(const std::vector<std::string>& names) const {
  std::vector<std::optional<Product>> out(names.size());
  // Looked up by std::string equality, so only rows whose stored name has exactly those bytes
  // answer; rows the collation let in under another spelling sit under their own keys.
  for (std::size_t i = 0; i < names.size(); ++i)
    if (const auto found = by_name_.find(names[i]); found != by_name_.end()) out[i] = found->second;
  return out;
}

std::vector<std::optional<Product>> find_products_by_names(db::Session& s, const std::vector<std::string>& names) {
  // Returning before the query keeps an empty IN list out of the SQL.
  if (names.empty()) return {};
  db::Params params;
  const std::string text = products_by_names_select(names, params, "");
  ProductsByName found;
  for (const auto& row : s.query(text, params)) found.add(row);
  return found.of(names);
}

std::vector<std::optional<Product>> find_products(db::Session& s, const std::vector<long long>& ids) {
  std::vector<std::optional<Product>> out(ids.size());
  if (ids.empty()) return out;
  // Duplicate ids in the input share the single row fetched and each receive a copy of it.
  std::map<long long, Product> found;
  for (const auto& row : s.query(sql(kProductSelect, " WHERE id IN (") + detail::placeholders(ids.size()) + ")",
                                 db::Params(ids.begin(), ids.end()))) {
    Product p = Product::from_row(row);
    found.emplace(p.id, std::move(p));
  }
  for (std::size_t i = 0; i < ids.size(); ++i)
    if (auto it = found.find(ids[i]); it != found.end()) out[i] = it->second;
  return out;
}

std::vector<ProductIngredient> recipes_using(db::Session& s, long long ingredient_id) {
  return detail::map_rows<ProductIngredient>(
      s.query(sql(kRecipeSelect, " WHERE ingredient_id = ?"), {ingredient_id}), ProductIngredient::from_row);
}

long long insert_recipe_line(db::Session& s, long long product_id, long long ingredient_id, double quantity) {
  return s.insert("INSERT INTO product_ingredient (product_id, ingredient_id, quantity) VALUES (?, ?, ?)",
                  {product_id, ingredient_id, round_stock(quantity)});
}

long long delete_recipe_lines(db::Session& s, long long product_id) {
  return s.exec("DELETE FROM product_ingredient WHERE product_id = ?", {product_id});
}

void delete_recipe_line(db::Session& s, long long line_id) {
  s.exec("DELETE FROM product_ingredient WHERE id = ?", {line_id});
}

// Preparation methods

std::optional<PreparationMethod> find_preparation_method(db::Session& s, long long id) {
  return detail::map_row<PreparationMethod>(s.query_one(sql(kMethodSelect, " WHERE id = ?"), {id}),
                                            PreparationMethod::from_row);
}

std::optional<PreparationMethod> preparation_method_of(db::Session& s, long long product_id) {
  return detail::map_row<PreparationMethod>(
      s.query_one(sql(kMethodSelect, " WHERE product_id = ? LIMIT 1"), {product_id}), PreparationMethod::from_row);
}

std::vector<PreparationMethod> all_preparation_methods(db::Session& s) {
  return detail::map_rows<PreparationMethod>(s.query(kMethodSelect), PreparationMethod::from_row);
}

long long insert_preparation_method(db::Session& s, const NewPreparationMethod& m) {
  // One timestamp serves both columns, so a new method's created_at and updated_at are equal.
  std::string now = db::utc_now();
  return s.insert(
      "INSERT INTO preparation_methods (product_id, preparation_method, prep_time, notes, created_at, updated_at) "
      "VALUES (?, ?, ?, ?, ?, ?)",
      {m.product_id, m.preparation_method, m.prep_time, m.notes, now, now});
}

void update_preparation_method(db::Session& s, const PreparationMethod& m) {
  // product_id may be changed here; created_at is left as it was.
  s.exec(
      "UPDATE preparation_methods SET product_id = ?, preparation_method = ?, prep_time = ?, notes = ?, "
      "updated_at = ? WHERE id = ?",
      {m.product_id, m.preparation_method, m.prep_time, m.notes, db::utc_now(), m.id});
}

void delete_preparation_method(db::Session& s, long long id) {
  s.exec("DELETE FROM preparation_methods WHERE id = ?", {id});
}

}  // namespace pos::model
