/*
 * Serves the settings page and the table deletion endpoint. A GET renders the company names,
 * dining tables, discounts and mail contacts. A POST first adds one table, a range of tables or a
 * discount, then falls through to the same render, so its result is shown only through session
 * flash messages. Both table paths read numbers through table_number_of and store the normalized
 * decimal text ("07" is stored as "7"), which is also what the duplicate checks compare. Deleting
 * a table takes the per-table cart lock before testing for cart items.
 */
#include "settings/settings_page.hpp"

#include <cmath>

#include "access/gates.hpp"
#include "core/model/company.hpp"
#include "core/model/sales.hpp"
#include "platform/templates/renderer.hpp"
#include "platform/util/log.hpp"
#include "platform/util/number_text.hpp"
#include "pos/tables.hpp"
#include "settings/contacts.hpp"
#include "settings/input.hpp"
#include "shared/request_body.hpp"

namespace pos::settings {

using http::Response;

namespace {

// Named as the page labels them.
constexpr TextField kTableNumberField{"table", "number", "رقم الطاولة", Wording::arabic};

// Either permission is enough, so a settings manager can always manage tables; this alone admits a
// POST to the settings page.
bool may_manage_tables(const http::Request& req) {
  return access::has_permission(req, "can_manage_tables") || access::has_permission(req, "can_manage_settings");
}

// A typed table number as the table-service page opens it: the digits of any
// script count ("٣٣" is table 33) and leading zeros go ("07" is table 7).
// Anything that page could not open is refused, naming the field.
long long table_number_of(std::string_view typed) {
  // The text checks run on the input with Unicode spaces stripped, while the number itself is read
  // from the text as typed.
  check_text(strip_unicode_spaces(typed), kTableNumberField);
  auto value = read_whole_number(typed, false);
  // An unreadable text and an out-of-range number get the same refusal; "0" fails the lower bound.
  if (!value || *value < 1 || *value > kLargestTableNumber)
    throw FieldRefusal("رقم الطاولة يجب أن يكون عدداً صحيحاً من 1 إلى " + std::to_string(kLargestTableNumber));
  return *value;
}

// "3-7": every number from 3 to 7 that no table has yet. All or nothing.
void add_table_range(http::Request& req, const std::string& input) {
  db::Session& db = *req.db;
  try {
    std::vector<std::string_view> parts;
    std::size_t start = 0;
    // Splits at every dash, so "3-7-9" gives three parts and is refused, and "-5" gives an empty
    // first part, which table_number_of refuses.
    for (std::size_t dash = input.find('-'); dash != std::string::npos; dash = input.find('-', start)) {
      parts.emplace_back(std::string_view(input).substr(start, dash - start));
      start = dash + 1;
    }
    parts.emplace_back(std::string_view(input).substr(start));
    if (parts.size() != 2) throw FieldRefusal("مدى الطاولات رقمان صحيحان بينهما شرطة، مثل 3-7");
    const long long first = table_number_of(parts[0]);
    const long long last = table_number_of(parts[1]);
    // Only the span is limited: 1-1000 spans 999 and passes, 1-1001 spans 1000 and is refused. A
    // reversed range such as 7-3 passes this test, the loop runs zero times and the flash reports
    // 0 added.
    if (last >= first && last - first >= kMaxTableRange)
      throw FieldRefusal("يضيف المدى " + std::to_string(kMaxTableRange) + " طاولة على الأكثر في المرة الواحدة");
    long long added = 0;
    for (long long number = first; number <= last; ++number) {
      const std::string text = std::to_string(number);
      // Numbers that already exist are skipped rather than refused, so they do not count toward
      // `added`.
      if (model::find_table_by_number(db, text)) continue;
      model::insert_table(db, text);
      ++added;
    }
    // Commits only after every insert; any exception, refusals included, reaches the rollback
    // below, so nothing of the range is kept.
    db.commit();
    req.session.flash("تمت إضافة " + std::to_string(added) + " طاولة بنجاح", "success");
  } catch (const std::exception& e) {
    db.rollback();
    // The failure becomes an error flash and the page still renders.
    req.session.flash("حدث خطأ أثناء إضافة الطاولات: " + core::answer_text(e), "error");
  }
}

// A database failure here is left to the guard: the error page, nothing stored.
void add_single_table(http::Request& req, const std::string& input) {
  db::Session& db = *req.db;
  std::string number;
  try {
    // Only FieldRefusal is caught, so database exceptions propagate past this function.
    number = std::to_string(table_number_of(input));
  } catch (const FieldRefusal& refusal) {
    req.session.flash(refusal.what(), "error");
    return;
  }
  // A duplicate number is a warning and stores nothing.
  if (model::find_table_by_number(db, number)) {
    req.session.flash("رقم الطاولة موجود بالفعل", "warning");
    return;
  }
  model::insert_table(db, number);
  db.commit();
  req.session.flash("تمت إضافة الطاولة بنجاح", "success");
}

void add_discount(http::Request& req) {
  const auto& form = req.form();
  std::string name = form.get_or("discount_name");
  std::string percentage_text = form.get_or("discount_percentage");
  bool active = form.has("discount_active");
  // A form without a name or percentage does nothing and flashes nothing.
  if (name.empty() || percentage_text.empty()) return;
  if (auto refusal = text_refusal(name, TextField{"discount", "name", "The discount name"})) {
    req.session.flash(*refusal, "error");
    return;
  }
  auto percentage = read_decimal_number(percentage_text);
  if (!percentage) {
    req.session.flash("The discount percentage must be a number, such as 12 or 12.5.", "error");
    return;
  }
  // Written as a negated range test so that NaN, for which both comparisons are false, is refused
  // as well.
  if (!(*percentage >= 0 && *percentage <= 100)) {
    req.session.flash("The discount rate must be between 0 and 100.", "error");
    return;
  }
  db::Session& db = *req.db;
  if (model::find_discount_named(db, name)) {
    req.session.flash("There is already an opponent with the same name.", "error");
    return;
  }
  model::insert_discount(db, model::NewDiscount{name, *percentage, active});
  db.commit();
  req.session.flash("The discount has been added successfully", "success");
}

Json table_dict(const model::DiningTable& t) {
  // A table with no status is shown with the empty string.
  return Json{{"id", t.id}, {"number", t.number}, {"status", t.status.value_or("")}};
}

// 20 rather than 20.0; fractions as their shortest text.
std::string percentage_text(double p) {
  // Whole values below 1e15, where the long long cast stays in range, print without decimals (20.0
  // gives "20"); 12.5 goes to number_text.
  if (p == static_cast<double>(static_cast<long long>(p)) && std::abs(p) < 1e15)
    return std::to_string(static_cast<long long>(p));
  return templates::number_text(Json(p));
}

Json discount_dict(const model::Discount& d) {
  return Json{{"id", d.id},
              {"name", d.name},
              {"percentage", d.percentage},
              {"percentage_text", percentage_text(d.percentage)},
              {"active", d.is_active()}};
}

}  // namespace

Response settings(http::Request& req) {
  // Not logged in sends the user to the login page before any permission or database work.
  if (!req.session.username()) return core::redirect_to("login");
  const bool is_post = req.method == "POST";
  const bool may_tables = may_manage_tables(req);
  const bool may_settings = access::has_permission(req, "can_manage_settings");
  // Every POST needs table rights; a discount post also needs the settings right, checked at the
  // dispatch below.
  if (is_post && !may_tables) return access::access_denied_text();

  db::Session& db = *req.db;
  auto company = model::get_company_settings(db);
  auto contacts = load_email_contacts(db);
  // A session without permissions gets these four flags, all false, before the page reads them.
  if (!req.session.has("permissions")) {
    log_line("Warning: No permissions found in session. Adding default permissions.");
    Json defaults = Json::object();
    for (const char* flag : {"can_view_reports", "can_manage_inventory", "can_access_tables_section", "can_manage_users"})
      defaults[flag] = false;
    req.session.set("permissions", defaults);
  }

  if (is_post) {
    const auto& form = form_body(req);
    if (form.has("add_table")) {
      std::string input = form.get_or("table_number");
      if (!input.empty()) {
        // A dash anywhere chooses the range path, so "-3" is handled, and refused, there.
        if (input.find('-') != std::string::npos)
          add_table_range(req, input);
        else
          add_single_table(req, input);
      }
    } else if (form.has("add_discount")) {
      if (!may_settings) return access::access_denied_text();
      add_discount(req);
    }
  }

  // The lists are read after the POST handling, so tables or discounts just added appear in this
  // render.
  Json tables = Json::array();
  for (const auto& t : model::all_tables(db)) tables.push_back(table_dict(t));
  Json discounts = Json::array();
  for (const auto& d : model::all_discounts(db)) discounts.push_back(discount_dict(d));
  Json contact_list = Json::array();
  for (const auto& c : contacts) contact_list.push_back(c.to_dict());

  log_line("Session contents: ", req.session.data().dump());
  log_line("Session permissions: ", req.session.permissions().dump());

  Json values{{"company_name", company.company_name},
              {"branch_name", company.branch_name},
              {"tables", tables},
              {"discounts", discounts},
              {"permissions", req.session.permissions()},
              {"email_contacts", contact_list},
              {"may_manage_tables", may_tables},
              {"may_manage_settings", may_settings},
              {"email_password_set", company.email_password.has_value() && !company.email_password->empty()}};
  return core::render_template(req, "settings.html", std::move(values));
}

Response delete_table(http::Request& req) {
  // Answers with a JSON 401 rather than the login redirect the page uses.
  if (!req.session.username()) return Response::json(Json{{"success", false}, {"error", "Not authenticated"}}, 401);
  if (!may_manage_tables(req)) return access::access_denied_failure();
  db::Session& db = *req.db;
  try {
    auto table = model::find_table(db, req.param_int("table_id"));
    if (!table) return Response::json(Json{{"success", false}, {"error", "Table not found"}}, 404);
    // The lock save_cart takes, so no cart can be saved between the test and the deletion.
    std::optional<TableCartLock> lock;
    // The lock is taken only when the table's number maps to a cart table number; the item test
    // below then runs under it.
    if (auto cart_number = model::cart_table_number_of_text(db, table->number))
      lock.emplace(db, *cart_number, table_write_deadline(req));
    if (model::table_text_has_cart_items(db, table->number))
      return Response::json(Json{{"success", false}, {"error", "Cannot delete an occupied table"}}, 400);
    model::delete_table(db, table->id);
    db.commit();
    return Response::json(Json{{"success", true}});
  } catch (const std::exception& e) {
    // Any failure, including one while taking the lock, is rolled back and answered as a 500 with
    // its text.
    db.rollback();
    log_line("Error deleting table: ", e.what());
    return Response::json(Json{{"success", false}, {"error", core::answer_text(e)}}, 500);
  }
}

}  // namespace pos::settings
