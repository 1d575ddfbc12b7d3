#include "purchasing/invoice_page.hpp"

#include "core/model/catalogue.hpp"
#include "purchasing/page_values.hpp"
#include "shared/formats.hpp"
#include "shared/user_rows.hpp"

namespace pos::purchasing {

Json invoice_page_values(db::Session& db, const model::Purchase& purchase) {
  const auto items = model::purchase_items(db, purchase.id);
  const double subtotal = from_cents(lines_subtotal(items));
  Json item_rows = purchase_items_json(items);
  Json p = purchase_json(purchase, model::find_supplier(db, purchase.supplier_id),
                         user_row(usernames(db), purchase.user_id));
  p["items"] = item_rows;
  // The mail shows its discount row only for money off, as the template
  // cannot compare figures; the page always shows it.
  p["has_discount"] = to_cents(purchase.discount) > 0;
  Json values{{"purchase", p}, {"items", item_rows}, {"subtotal", subtotal}, {"tax", purchase.tax}, {"total", purchase.total}};
  values["has_items"] = !items.empty();
  values["subtotal_text"] = money_text(subtotal);
  values["tax_text"] = money_text(purchase.tax);
  values["total_text"] = money_text(purchase.total);
  return values;
}

}  // namespace pos::purchasing
