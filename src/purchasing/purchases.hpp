#pragma once
// Supplier invoices: entry, list, details, edit, export and mailing.
#include "platform/http/http.hpp"

namespace pos::purchasing {

// Entry
http::Response purchase_products(http::Request& req);
http::Response search_products(http::Request& req);
http::Response check_invoice_number(http::Request& req);
http::Response save_purchase(http::Request& req);

// List and details
http::Response list_purchases(http::Request& req);
http::Response api_purchases(http::Request& req);
http::Response purchase_details(http::Request& req);
http::Response api_purchase_details(http::Request& req);

// Edit and export
http::Response api_update_purchase(http::Request& req);
http::Response export_purchases_excel(http::Request& req);

// Mailing
http::Response send_purchase_invoice_email(http::Request& req);

}  // namespace pos::purchasing
