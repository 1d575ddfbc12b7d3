/*
 * Turns catalogue model rows into the JSON the pages read. Each builder copies model fields under
 * fixed keys and turns an absent optional into a default-constructed Json. Foreign ids are
 * resolved through a Names map that the caller builds (names_of), so a product row carries its
 * category and supplier names and a preparation row its product's name. An id the map lacks gives
 * an empty name, not a refusal.
 */
#include "catalogue/page_rows.hpp"

#include "shared/formats.hpp"

namespace pos::catalogue {

namespace {

// An id the map lacks gives "", so a product whose category was not in the list passed in still
// renders, with a blank name.
std::string lookup(const Names& names, long long id) {
  auto it = names.find(id);
  return it == names.end() ? "" : it->second;
}

Json opt(const std::optional<std::string>& v) { return v ? Json(*v) : Json(); }

}  // namespace

Json supplier_rows(const std::vector<model::Supplier>& suppliers) {
  Json rows = Json::array();
  for (const auto& s : suppliers)
    rows.push_back(Json{{"id", s.id},
                        {"name", s.name},
                        {"phone", opt(s.phone)},
                        {"email", opt(s.email)},
                        {"products_count", s.products_count}});
  return rows;
}

Json category_rows(const std::vector<model::Category>& categories) {
  Json rows = Json::array();
  for (const auto& c : categories)
    rows.push_back(Json{
        {"id", c.id}, {"name", c.name}, {"description", opt(c.description)}, {"products_count", c.products_count}});
  return rows;
}

// stock_quantity and stock_text both come from p.stock(), so the number and its display text
// always agree. min_stock is mapped the same way opt maps a missing text.
Json product_row(const model::Product& p, const Names& categories, const Names& suppliers) {
  return Json{{"id", p.id},
              {"code", p.code},
              {"name", p.name},
              {"category_id", p.category_id},
              {"category_name", lookup(categories, p.category_id)},
              {"supplier_id", p.supplier_id},
              {"supplier_name", lookup(suppliers, p.supplier_id)},
              {"cost_price", p.cost_price},
              {"selling_price", p.selling_price},
              {"has_tax", p.taxed()},
              {"is_ingredient", p.ingredient()},
              {"product_type", opt(p.product_type)},
              {"is_kit", p.is_kit()},
              {"stock_quantity", p.stock()},
              {"stock_text", stock_text(p.stock())},
              {"min_stock", p.min_stock ? Json(*p.min_stock) : Json()},
              {"unit", opt(p.unit)}};
}

// Unlike the category and supplier rows, absent notes become "", so the page always gets a string
// here.
Json preparation_rows(const std::vector<model::PreparationMethod>& methods, const Names& products) {
  Json rows = Json::array();
  for (const auto& m : methods)
    rows.push_back(Json{{"id", m.id},
                        {"product_id", m.product_id},
                        {"product_name", lookup(products, m.product_id)},
                        {"preparation_method", m.preparation_method},
                        {"prep_time", m.prep_time},
                        {"notes", m.notes.value_or("")}});
  return rows;
}

}  // namespace pos::catalogue
