/*
 * Fills the application's router with every HTTP route, pairing a path rule and its methods with
 * an endpoint name and a handler. It also registers the page-sent hub relays between the
 * table-service rows and the settings rows. Rows go in through one of two local helpers: open for
 * the sign-in and error pages, and guarded for all others, which wraps the handler in
 * access::login_required. After the rows, two lists mark which endpoints take file uploads and
 * which run as back-office work, each with a permission flag. Those lists name endpoints, not
 * paths.
 */
#include "app/routes.hpp"

#include "access/auth.hpp"
#include "access/guard.hpp"
#include "access/users.hpp"
#include "catalogue/categories.hpp"
#include "catalogue/hub.hpp"
#include "catalogue/ingredient_sheets.hpp"
#include "catalogue/ingredients.hpp"
#include "catalogue/preparation.hpp"
#include "catalogue/preparation_sheets.hpp"
#include "catalogue/product_sheets.hpp"
#include "catalogue/products.hpp"
#include "catalogue/products_page.hpp"
#include "catalogue/suppliers.hpp"
#include "pos/corrections.hpp"
#include "pos/counter_service.hpp"
#include "pos/realtime_relays.hpp"
#include "pos/receipts.hpp"
#include "pos/table_service.hpp"
#include "purchasing/purchases.hpp"
#include "reports/dashboard.hpp"
#include "reports/reports.hpp"
#include "reports/sales.hpp"
#include "reports/top_sellers.hpp"
#include "settings/company.hpp"
#include "settings/contacts.hpp"
#include "settings/discounts.hpp"
#include "settings/mail.hpp"
#include "settings/settings_page.hpp"
#include "stock/stock.hpp"

namespace pos::app {

namespace {
using Methods = std::vector<std::string>;
// Shared method lists; a row that needs another mix, such as /api/email-contacts with GET, POST
// and DELETE, spells out its own.
const Methods GET{"GET"};
const Methods POST{"POST"};
const Methods DELETE{"DELETE"};
const Methods GET_POST{"GET", "POST"};
}  // namespace

void register_routes(core::App& app) {
  auto& r = app.router();
  // Adds the handler unwrapped, so the route answers without a signed-in session.
  auto open = [&](const char* rule, const Methods& m, const char* endpoint, http::Handler h) {
    r.add(rule, m, endpoint, std::move(h));
  };
  // Wraps the handler in login_required before adding it; flag checks, where there are any, sit
  // inside the handler itself, as in the user routes below.
  auto guarded = [&](const char* rule, const Methods& m, const char* endpoint, http::Handler h) {
    r.add(rule, m, endpoint, access::login_required(std::move(h)));
  };

  // The only three open rows are the error page, logout and login, with login taking both GET and
  // POST.
  open("/system-error", GET, "system_error", access::system_error);
  open("/logout", GET, "logout", access::logout);
  open("/login", GET_POST, "login", access::login);
  // The dashboard row; its endpoint name is listed again among the back-office work, with
  // can_view_reports.
  guarded("/Qormel/Dashboard/dashboard", GET, "dashboard", reports::dashboard);
  // Two rules, one with category_id and one without, share the endpoint get_top_products and its
  // handler, so its single back-office entry, with an empty flag, covers both.
  guarded("/get_top_products", GET, "get_top_products", reports::get_top_products);
  guarded("/get_top_products/<category_id>", GET, "get_top_products", reports::get_top_products);
  // Counter-service rows: the sale page, the american_service page and its save, checkout, receipt
  // and stock check.
  guarded("/POS/pos", GET, "pos", pos::pos_page);
  guarded("/POS/american_service", GET, "american_service", pos::american_service);
  guarded("/save_cart_american", POST, "save_cart_american", pos::save_cart_american);
  guarded("/checkout_american", POST, "checkout_american", pos::checkout_american);
  guarded("/receipt_american/<order_code>", GET, "receipt_american", pos::receipt_american);
  // The stock check takes product id and quantity as two path pieces, the same shape as
  // check_stock for tables further down.
  guarded("/check_stock_american/<int:product_id>/<int:quantity>", GET, "check_stock_american",
          pos::check_stock_american);
  // Supplier, category and ingredient add and delete rows for the products management page;
  // deletions use DELETE with the id in the path.
  guarded("/products-management/supplier/add", POST, "products_management_add_supplier",
          catalogue::products_management_add_supplier);
  guarded("/products-management/supplier/delete/<int:supplier_id>", DELETE, "products_management_delete_supplier",
          catalogue::products_management_delete_supplier);
  guarded("/products-management/category/add", POST, "products_management_add_category",
          catalogue::products_management_add_category);
  guarded("/products-management/category/delete/<int:category_id>", DELETE, "products_management_delete_category",
          catalogue::products_management_delete_category);
  guarded("/products-management/ingredient/add", POST, "products_management_add_ingredient",
          catalogue::products_management_add_ingredient);
  guarded("/products-management/ingredient/delete/<int:ingredient_id>", DELETE,
          "products_management_delete_ingredient", catalogue::products_management_delete_ingredient);
  // The three user rows; each handler checks can_manage_users itself and answers 403 without it.
  guarded("/users", GET_POST, "manage_users", access::manage_users);
  guarded("/users/edit/<username>", GET_POST, "edit_user", access::edit_user);
  guarded("/users/delete/<username>", DELETE, "delete_user", access::delete_user);
  // Table-service rows, most keyed by an integer table number in the path; end_table also takes
  // the order code.
  guarded("/receipt/<int:table_number>", GET, "receipt", pos::receipt);
  guarded("/save_cart/<int:table_number>", POST, "save_cart", pos::save_cart);
  guarded("/end_table/<int:table_number>/<order_code>", POST, "end_table", pos::end_table);
  guarded("/get_checkout_history", GET, "get_checkout_history", pos::get_checkout_history);
  guarded("/check_stock/<int:product_id>/<int:quantity>", GET, "check_stock", pos::check_stock);
  guarded("/checkout/<int:table_number>", POST, "checkout", pos::checkout);
  guarded("/get_table_status/<int:table_number>", GET, "get_table_status", pos::get_table_status);
  guarded("/delete_saved_product", POST, "delete_saved_product", pos::delete_saved_product);
  guarded("/get_table_statistics", GET, "get_table_statistics", pos::get_table_statistics);
  guarded("/get_cart_items/<int:table_number>", GET, "get_cart_items", pos::get_cart_items);
  guarded("/get_tables_state", GET, "get_tables_state", pos::get_tables_state);

  // Page-sent hub events come right after the first stretch of rows.
  pos::register_pos_relays(app.hub());

  // Settings and mail.
  guarded("/api/email-contacts", {"GET", "POST", "DELETE"}, "manage_email_contacts", settings::manage_email_contacts);
  guarded("/api/update-email-settings", POST, "update_email_settings", settings::update_email_settings);
  // /api/email_contacts, with an underscore, has one row per method and so two endpoints;
  // /api/email-contacts, with a hyphen, is a separate path handled by manage_email_contacts.
  guarded("/api/email_contacts", GET, "get_email_contacts", settings::get_email_contacts);
  guarded("/api/email_contacts", POST, "add_email_contact", settings::add_email_contact);
  guarded("/api/email_contacts/<int:contact_id>", DELETE, "delete_email_contact", settings::delete_email_contact);
  // Sends a purchase invoice by mail, addressed by invoice number; its handler lives with
  // purchasing.
  guarded("/send_purchase_invoice_email/<invoice_number>", POST, "send_purchase_invoice_email",
          purchasing::send_purchase_invoice_email);
  // update_company_settings is also one of the five upload endpoints, under can_manage_settings.
  guarded("/update_company_settings", POST, "update_company_settings", settings::update_company_settings);
  guarded("/settings", GET_POST, "settings", settings::settings);

  // Catalogue.
  guarded("/products-management/preparation/add", POST, "products_management_add_preparation",
          catalogue::products_management_add_preparation);
  // Preparation methods are read, edited and deleted by id after the add row above; the import and
  // template rows follow the products_management page row.
  guarded("/products-management/preparation/<int:id>", GET, "get_preparation_method",
          catalogue::get_preparation_method);
  guarded("/products-management/preparation/edit/<int:id>", POST, "edit_preparation_method",
          catalogue::edit_preparation_method);
  guarded("/products-management/preparation/delete/<int:id>", DELETE, "delete_preparation_method",
          catalogue::delete_preparation_method);
  // The products management page itself; its sub-paths, registered around it, serve the page's
  // forms and lookups.
  guarded("/products-management", GET, "products_management", catalogue::products_management);
  guarded("/products-management/preparation/download-template", GET, "download_preparation_template",
          catalogue::download_preparation_template);
  guarded("/products-management/preparation/import", POST, "import_preparation_methods",
          catalogue::import_preparation_methods);
  // Recipe search takes the search term as a path piece.
  guarded("/search_recipe/<search_term>", GET, "search_recipe", catalogue::search_recipe);
  // /products takes GET and POST on one endpoint, manage_products, apart from the
  // products-management rows.
  guarded("/products", GET_POST, "manage_products", catalogue::manage_products);
  guarded("/products-management/product/add", POST, "products_management_add_product",
          catalogue::products_management_add_product);
  // Product deletion registers under the endpoint delete_product, without the products_management_
  // prefix that its add row has.
  guarded("/products-management/product/delete/<int:product_id>", DELETE, "delete_product",
          catalogue::delete_product);
  guarded("/products-management/product/edit/<int:product_id>", GET, "products_management_edit_product",
          catalogue::products_management_edit_product);
  // The three template downloads and three imports are each back-office work; the imports are also
  // the catalogue upload endpoints under can_manage_products.
  guarded("/products-management/download-template", GET, "download_template", catalogue::download_template);
  guarded("/products-management/import-products", POST, "import_products", catalogue::import_products);
  guarded("/products-management/download-ingredient-template", GET, "download_ingredient_template",
          catalogue::download_ingredient_template);
  guarded("/products-management/import-ingredients", POST, "import_ingredients", catalogue::import_ingredients);
  // Detail lookups by id for product, category and ingredient, each with an edit row using POST;
  // product edits go to update_product.
  guarded("/products-management/product/<int:product_id>", GET, "get_product_details",
          catalogue::get_product_details);
  guarded("/products-management/category/<int:category_id>", GET, "get_category_details",
          catalogue::get_category_details);
  guarded("/products-management/category/edit/<int:category_id>", POST, "edit_category", catalogue::edit_category);
  guarded("/products-management/ingredient/<int:ingredient_id>", GET, "get_ingredient_details",
          catalogue::get_ingredient_details);
  guarded("/products-management/ingredient/edit/<int:ingredient_id>", POST, "edit_ingredient",
          catalogue::edit_ingredient);
  guarded("/products-management/product/update/<int:product_id>", POST, "update_product",
          catalogue::update_product);

  // Reports, receipts, purchasing, discounts and stock: the last rows.
  guarded("/reports/return-products", GET, "return_products_report", reports::return_products_report);
  // Report rows; each of these endpoints is back-office work under can_view_reports, except
  // get_supplier_purchases, which carries an empty flag.
  guarded("/reports/sales", GET, "sales_report", reports::sales_report);
  guarded("/reports/stock-management", GET, "stock_management", reports::stock_management);
  guarded("/reports/daily-product-sales", GET, "daily_product_sales", reports::daily_product_sales);
  guarded("/reports/supplier-purchases", GET, "supplier_purchases", reports::supplier_purchases);
  guarded("/api/supplier-purchases/<supplier_name>", GET, "get_supplier_purchases", reports::get_supplier_purchases);
  // Receipt details by order code, once as a page path and once under /api, for the same order.
  guarded("/receipt_details/<order_code>", GET, "receipt_details", pos::receipt_details);
  guarded("/api/receipt_details/<order_code>", GET, "api_receipt_details", pos::api_receipt_details);
  // Corrections on a finished receipt: cancelling one item by id, cancelling the whole receipt, or
  // returning one item.
  guarded("/cancel_receipt_item/<order_code>/<int:item_id>", POST, "cancel_receipt_item", pos::cancel_receipt_item);
  guarded("/cancel_receipt/<order_code>", POST, "cancel_receipt", pos::cancel_receipt);
  guarded("/api/return_receipt_item/<order_code>/<int:item_id>", POST, "return_receipt_item",
          pos::return_receipt_item);
  // Purchasing rows; list_purchases and api_purchases are back-office work with an empty flag, and
  // export_purchases_excel needs can_view_purchase_history.
  guarded("/purchase_products", GET, "purchase_products", purchasing::purchase_products);
  guarded("/list_purchases", GET, "list_purchases", purchasing::list_purchases);
  guarded("/save_purchase", POST, "save_purchase", purchasing::save_purchase);
  guarded("/api/purchases", GET, "api_purchases", purchasing::api_purchases);
  guarded("/purchases/export-excel", GET, "export_purchases_excel", purchasing::export_purchases_excel);
  guarded("/api/purchase_details/<invoice_number>", GET, "api_purchase_details", purchasing::api_purchase_details);
  guarded("/api/update_purchase", POST, "api_update_purchase", purchasing::api_update_purchase);
  guarded("/purchase_details/<invoice_number>", GET, "purchase_details", purchasing::purchase_details);
  guarded("/search_products", GET, "search_products", purchasing::search_products);
  // The invoice number check and the product search for the purchase form sit among the purchasing
  // rows; neither is listed as back-office work.
  guarded("/check_invoice_number", GET, "check_invoice_number", purchasing::check_invoice_number);
  // Discount edit, delete and list rows belong to the settings handlers and are keyed by discount
  // id.
  guarded("/settings/discount/edit/<int:discount_id>", POST, "edit_discount", settings::edit_discount);
  guarded("/settings/discount/delete/<int:discount_id>", DELETE, "delete_discount", settings::delete_discount);
  guarded("/api/discounts", GET, "get_discounts", settings::get_discounts);
  // Table deletion by id sits with settings, apart from the table-service rows keyed by table
  // number.
  guarded("/settings/table/delete/<int:table_id>", DELETE, "delete_table", settings::delete_table);
  // Stock rows: inventory_report, export_count, import_count and damaged_products are back-office
  // work under can_manage_inventory, and import_count also takes uploads.
  guarded("/inventory_report", GET, "inventory_report", stock::inventory_report);
  // The sales workbook export is back-office work under can_view_reports, like the report rows.
  guarded("/reports/sales/export-excel", GET, "export_sales_excel", reports::export_sales_excel);
  guarded("/inventory/count", GET, "inventory_count", stock::inventory_count);
  // The count export, import and save paths end in a slash, unlike every other rule here.
  guarded("/inventory/export-count/", GET, "export_count", stock::export_count);
  guarded("/inventory/import-count/", POST, "import_count", stock::import_count);
  guarded("/inventory/save-count/", POST, "save_count", stock::save_count);
  guarded("/damaged_products", GET, "damaged_products", stock::damaged_products);
  guarded("/damaged_products/add", POST, "add_damaged_product", stock::add_damaged_product);
  // Unlike the other table rows, table_number here has no int: marker, and this row is the last
  // one before the upload and back-office lists.
  guarded("/Receipt/print_kitchen/<table_number>", GET, "print_kitchen", pos::print_kitchen);

  // The workbook imports and the company logo receive files, each from a session
  // holding the flag its handler checks; every other body is small.
  app.take_uploads({{"import_preparation_methods", "can_manage_products"},
                    {"import_products", "can_manage_products"},
                    {"import_ingredients", "can_manage_products"},
                    {"import_count", "can_manage_inventory"},
                    {"update_company_settings", "can_manage_settings"}});
  // The back office's work whose cost grows with years of receipts, purchases or the
  // catalogue, each with the flag its handler checks (empty: any signed-in user): the
  // reports, exports and imports, and the lists of every row of a table that grows
  // with the years (purchase invoices and their JSON, write-offs).
  app.take_back_office({{"dashboard", "can_view_reports"},
                        {"get_top_products", ""},
                        {"return_products_report", "can_view_reports"},
                        {"sales_report", "can_view_reports"},
                        {"stock_management", "can_view_reports"},
                        {"daily_product_sales", "can_view_reports"},
                        {"supplier_purchases", "can_view_reports"},
                        {"get_supplier_purchases", ""},
                        {"export_sales_excel", "can_view_reports"},
                        {"export_purchases_excel", "can_view_purchase_history"},
                        {"inventory_report", "can_manage_inventory"},
                        {"export_count", "can_manage_inventory"},
                        {"import_count", "can_manage_inventory"},
                        {"download_template", ""},
                        {"download_ingredient_template", ""},
                        {"download_preparation_template", ""},
                        {"import_products", "can_manage_products"},
                        {"import_ingredients", "can_manage_products"},
                        {"import_preparation_methods", "can_manage_products"},
                        {"list_purchases", ""},
                        {"api_purchases", ""},
                        {"damaged_products", "can_manage_inventory"}});
}

}  // namespace pos::app
