// Whether a quantity of a product can be sold, asked by the sales pages
// before they add it; nothing is reserved.
#include "core/app.hpp"
#include "core/model/catalogue.hpp"
#include "pos/stock_rule.hpp"
#include "pos/table_service.hpp"
#include "shared/answers.hpp"

namespace pos {

namespace {

enum class CheckForm { table, counter };

http::Response stock_check(http::Request& req, CheckForm form) {
  if (!req.session.username()) return error_answer("Unauthorized", 401);
  try {
    auto product = model::find_product(*req.db, req.param_int("product_id"));
    if (!product) return error_answer("المنتج غير موجود", 404);
    const double quantity = static_cast<double>(req.param_int("quantity"));
    // Asked as the sale will judge it: the same figures, the same bad recipe.
    StockCheck check = find_stock_shortage(*req.db, *product, quantity,
                                           form == CheckForm::table ? ShortageMode::all : ShortageMode::first);
    if (check.basis == StockBasis::none) return error_answer(unknown_type_message(product->product_type), 400);
    if (check.refusal) return error_answer(*check.refusal, 400);
    if (!check.covered()) {
      if (check.basis == StockBasis::own) return error_answer(own_stock_message(product->name, product->stock()), 400);
      return error_answer(form == CheckForm::table ? short_ingredients_list_message(product->name, check.shortages)
                                                   : short_kit_message(product->name),
                          400);
    }
    return http::Response::json(Json{{"success", true}, {"message", "المخزون متوفر"}});
  } catch (const std::exception& e) {
    return error_answer(core::answer_text(e), 500);
  }
}

}  // namespace

http::Response check_stock(http::Request& req) { return stock_check(req, CheckForm::table); }

http::Response check_stock_american(http::Request& req) { return stock_check(req, CheckForm::counter); }

}  // namespace pos
