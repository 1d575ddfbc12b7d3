// Saving a table's cart: a posted line that says what the page last saw of
// the stored line adds what the page added to what is stored now; one that
// does not replaces the stored quantity. A product posted on several lines is
// one line. Only the increase of a line is taken out of stock, and a save sent
// again under the id of one already stored stores nothing; an id stored for
// another table is refused.
#include <algorithm>
#include <map>
#include <memory>
#include <optional>

#include "core/app.hpp"
#include "core/bounds.hpp"
#include "core/model/catalogue.hpp"
#include "platform/util/log.hpp"
#include "pos/cart_input.hpp"
#include "pos/stock_rule.hpp"
#include "pos/table_service.hpp"
#include "pos/tables.hpp"
#include "shared/answers.hpp"

namespace pos {

namespace {

constexpr const char* kSaveIdOfAnotherTable = "This save_id belongs to a save of another table: nothing was stored";

struct PostedLine {
  std::string product_name;
  long long quantity = 0;
  // The stored line's quantity as the page last saw it (0: it saw none). With
  // it, the page's addition (quantity - seen) goes on top of what is stored
  // now, so a save never undoes what another screen stored meanwhile.
  std::optional<long long> seen;
};

struct PostedSave {
  std::vector<PostedLine> lines;
  std::optional<std::string> save_id;
};

// Everything that makes the post unusable is found before the first write.
// nullopt: the cart is refused as "Invalid cart data".
std::optional<PostedSave> read_posted_save(const Json& body) {
  auto cart = posted_cart_lines(body["cart"]);
  if (!cart) return std::nullopt;
  PostedSave out;
  PostedWriteId save_id = posted_write_id(body, "save_id");
  if (save_id.malformed) return std::nullopt;
  out.save_id = std::move(save_id.id);
  for (auto& line : *cart) {
    std::optional<long long> seen;
    if (line.line->contains("seen_quantity")) {
      seen = whole_quantity((*line.line)["seen_quantity"]);
      if (!seen) return std::nullopt;
    }
    out.lines.push_back({std::move(line.product_name), line.quantity, seen});
  }
  return out;
}

// The outcome of one save: a refusal text (nothing stored) or the status of
// the table as stored after the commit.
struct SaveOutcome {
  std::optional<std::string> refusal;
  int refusal_status = 400;
  bool occupied = false;
  std::unique_ptr<TableCartLock> lock;  // still held after a stored save
  model::TableCart cart;                 // the table as the save left it
  bool repeated = false;                 // its id was stored before: nothing done
};

// The refusal of a shortage, in the words of the table-service page.
std::string shortage_refusal(const SaleShortage& shortage) {
  return shortage.basis == StockBasis::recipe
             ? short_ingredient_figures_message(shortage.product_name, shortage.shortage)
             : own_stock_message(shortage.shortage.name, shortage.shortage.available);
}

// Writes the save's lines; a save that writes any raises the table's revision with them.
void write_lines(db::Session& db, long long table_number, const std::vector<model::CartLineWrite>& writes) {
  if (writes.empty()) return;
  model::write_cart_lines(db, table_number, writes);
  model::raise_table_revision(db, table_number);
}

// The outcome of one attempt; none when it must run again.
std::optional<SaveOutcome> store_cart(db::Session& db, long long table_number, const PostedSave& save,
                                     WriteDeadline until) {
  const std::vector<PostedLine>& posted = save.lines;
  auto lock = std::make_unique<TableCartLock>(db, table_number, until);
  try {
    // Under the table's lock, a save of the same id sent at the same moment
    // has either committed its id or stored nothing. An id stored for another
    // table is no repeat of this save: the page that sent it is told so.
    if (const auto saved_for = save.save_id ? model::cart_save_table(db, *save.save_id) : std::nullopt) {
      if (*saved_for != table_number) {
        db.rollback();
        return SaveOutcome{kSaveIdOfAnotherTable, 409};
      }
      // Answered with the table as it is now, as a first answer would have been.
      model::TableCart cart = model::table_cart(db, table_number);
      db.rollback();
      const bool occupied = cart.occupied;
      return SaveOutcome{std::nullopt, 400, occupied, nullptr, std::move(cart), true};
    }
    // The table's lock keeps every other writer of its lines out, so a plain
    // read is enough and locks no other table's lines.
    // The last line of a product is the one a save updates.
    std::vector<std::string> names;
    for (const auto& line : posted) names.push_back(line.product_name);
    auto stored = model::cart_and_products(db, table_number, names);
    std::map<long long, model::CartItem> existing;
    for (const auto& item : stored.lines) existing[item.product_id] = item;

    // A page posts one line a product; the lines of a product posted more than
    // once are taken as one line, so a save stores one line a product and
    // tests and takes its stock once. Lines that say what they saw add their
    // additions up on top of what is stored now. Lines that do not replace the
    // stored quantity, with the sum of their quantities, as one line of that
    // sum would. A product posted both ways is replaced first, then added to.
    // Only the lines before a missing product count, as line by line they would.
    struct ProductChange {
      model::Product product;
      std::optional<long long> replaced;  // the sum of the quantities posted without seen
      long long added = 0;                // the sum of (quantity - seen) of the others
    };
    std::vector<ProductChange> changes;          // in the order each product is first posted
    std::map<long long, std::size_t> change_of;  // by product id
    std::optional<std::string> missing;
    for (std::size_t i = 0; i < posted.size(); ++i) {
      const PostedLine& line = posted[i];
      auto& product = stored.products[i];
      if (!product) {
        missing = line.product_name;
        break;
      }
      const auto [at, first] = change_of.try_emplace(product->id, changes.size());
      if (first) changes.push_back({std::move(*product)});
      ProductChange& change = changes[at->second];
      if (line.seen) {
        change.added += line.quantity - *line.seen;
      } else {
        change.replaced = change.replaced.value_or(0) + line.quantity;
      }
    }

    // Everything is read first; the stock is taken in one statement after.
    struct Step {
      const model::Product* product;
      long long quantity;
      std::optional<long long> line_id;  // the stored line it updates
      long long quantity_diff;
    };
    std::vector<Step> steps;
    for (const auto& change : changes) {
      auto found = existing.find(change.product.id);
      const bool stored_line = found != existing.end();
      const long long now = stored_line ? found->second.quantity : 0;
      const long long quantity = std::max(0LL, change.replaced.value_or(now) + change.added);
      // Lines that sum beyond what one line may hold are refused like one such line.
      if (static_cast<double>(quantity) > kMaxQuantity) {
        db.rollback();
        return SaveOutcome{kInvalidCart};
      }
      // Nothing to store for a product the table has no line for (nothing
      // added, or the line checked out meanwhile): no line of 0.
      if (!stored_line && quantity == 0) continue;
      steps.push_back({&change.product, quantity, stored_line ? std::optional(found->second.id) : std::nullopt,
                       quantity - now});
    }

    std::vector<SaleLine> takes;
    for (const auto& step : steps)
      if (step.quantity_diff > 0) takes.push_back({step.product, static_cast<double>(step.quantity_diff)});
    std::vector<model::CartLineWrite> writes;
    bool new_lines = false;
    for (const auto& step : steps) {
      // A stored line that keeps its quantity and price is left as it is, so a save
      // that changes nothing moves neither the lines nor the table's revision.
      if (step.line_id && step.quantity_diff == 0 &&
          existing.at(step.product->id).price == step.product->selling_price)
        continue;
      writes.push_back({step.line_id.value_or(0), step.product->id, step.quantity, step.product->selling_price});
      new_lines = new_lines || !step.line_id;
    }
    // The stock rows are the ones other sales wait for, so they are locked as
    // late as possible: after the changes of stored lines, which lock only this
    // table's rows. A new line's key check reads its product's row, so new
    // lines come after the take, which already holds that row.
    // The screens are told the table as stored; it is read in the transaction
    // once the lines are final, before the stock rows are locked where it can.
    const bool write_first = !missing && !new_lines;
    model::TableCart cart;
    if (write_first) {
      write_lines(db, table_number, writes);
      cart = model::table_cart(db, table_number);
    }

    // Lines before a missing product are still tested, so a shortage among
    // them is the answer, as it would be line by line.
    SaleTakeResult take = take_stock_of_sale(db, takes, !missing);
    if (take.outcome == SaleTake::stock_moved) {
      db.rollback();
      return std::nullopt;
    }
    if (take.shortage || take.refusal) {
      db.rollback();
      return SaveOutcome{take.refusal ? *take.refusal : shortage_refusal(*take.shortage)};
    }
    if (missing) {
      db.rollback();
      return SaveOutcome{"Product " + *missing + " not found"};
    }
    if (!write_first) {
      write_lines(db, table_number, writes);
      cart = model::table_cart(db, table_number);
    }
    // Another table's save committed the id meanwhile: run again, to answer as above.
    if (save.save_id && !model::record_cart_save(db, *save.save_id, table_number)) {
      db.rollback();
      return std::nullopt;
    }
    commit_table_write(db, table_number, until);
    // Under the table's lock the lines are exactly those read and written here.
    return SaveOutcome{std::nullopt, 400, !existing.empty() || !writes.empty(), std::move(lock), std::move(cart)};
  } catch (...) {
    db.rollback();
    throw;
  }
}

}  // namespace

http::Response save_cart(http::Request& req) {
  if (!req.session.username()) return error_answer("Unauthorized", 401);
  if (!req.session.permission("can_access_tables_section")) return error_answer("Access denied", 403);
  const long long table_number = req.param_int("table_number");
  // Cart lines keep the number in an INT column; the database's refusal of a
  // larger one would name the database.
  if (!fits_int_column(table_number)) return error_answer("table_number is out of range", 400);
  try {
    // A body that is not JSON is refused like any unusable cart: answered as a
    // failure, the page would take it for a lost answer and send it again.
    if (req.json_unreadable()) return error_answer(kInvalidCart, 400);
    Json body = json_body(req);
    if (!body.is_object() || body.empty() || !body.contains("cart")) return error_answer(kInvalidCart, 400);
    auto posted = read_posted_save(body);
    if (!posted) return error_answer(kInvalidCart, 400);

    // Writers that share products can still deadlock on the cart lines' key
    // checks, and stock can move between the read and the take.
    const WriteDeadline until = table_write_deadline(req);
    SaveOutcome outcome = retry_sale(*req.db, [&] { return store_cart(*req.db, table_number, *posted, until); });
    if (outcome.refusal) return error_answer(*outcome.refusal, outcome.refusal_status);

    const char* status = table_status_word(outcome.occupied);
    auto saved = http::Response::json(
        with_stored_cart(Json{{"success", true}, {"message", "Cart saved successfully"}, {"status", status}}, outcome.cart));
    if (outcome.repeated) return saved;  // told to every screen when it was stored
    const long long revision = outcome.cart.revision;
    announce_cart_after_answer(req, table_number, std::move(outcome.lock), std::move(outcome.cart),
                               [table_number, status, revision] { announce_status(table_number, status, revision); });
    return saved;
  } catch (const std::exception& e) {
    req.db->rollback();
    log_line("Error saving cart: ", e.what());
    return error_answer(core::answer_text(e), 500);
  }
}

}  // namespace pos
