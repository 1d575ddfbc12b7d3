#include "purchasing/invoice_page.hpp"

#include "core/model/catalogue.hpp"
#include "purchasing/page_values.hpp"
#include "shared/formats.hpp"
#include "shared/user_rows.hpp"

namespace pos::purchasing {

Json invoice_page_values(db::Session& db, const model::Purchase& purchase) {
  const auto items = model::purchase_items(db, purchase.id);
  const Cents subtotal_cents = lines_subtotal(items);
  const double subtotal = from_cents(subtotal_cents);
  Json item_rows = purchase_items_json(items);
  Json p = purchase_json(purchase, model::find_supplier(db, purchase.supplier_id),
                         user_row(usernames(db), purchase.user_id));
  p["items"] = item_rows;
  // A discount row only where the stored total took the discount off (an edit's
  // total leaves it out), so the rows shown add up to the total; in the mail
  // only for money off, as the template cannot compare figures.
  const bool discount_in_total =
      subtotal_cents + to_cents(purchase.tax) - to_cents(purchase.discount) == to_cents(purchase.total);
  p["has_discount"] = discount_in_total && to_cents(purchase.discount) > 0;
  Json values{{"purchase", p}, {"items", item_rows}, {"subtotal", subtotal}, {"tax", purchase.tax}, {"total", purchase.total}};
  values["discount_in_total"] = discount_in_total;
  values["has_items"] = !items.empty();
  values["subtotal_text"] = money_text(subtotal);
  values["tax_text"] = money_text(purchase.tax);
  values["total_text"] = money_text(purchase.total);
  return values;
}

}  // namespace pos::purchasing
