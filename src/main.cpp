// Start-up: builds the application, the real-time hub and the database pool,
// registers everything in its fixed order, creates missing tables and serves.
// `pos-server init-db` prepares an empty database instead (tables and first administrator).
#include "access/auth.hpp"
#include "access/bootstrap.hpp"
#include "access/guard.hpp"
#include "core/app.hpp"
#include "core/company_context.hpp"
#include "core/config.hpp"
#include "core/model/schema.hpp"
#include "core/realtime_handlers.hpp"
#include "core/routes.hpp"
#include "pos/corrections.hpp"
#include "platform/util/log.hpp"

#include <csignal>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <string>

using namespace pos;

namespace {

core::App* running_app = nullptr;

void on_signal(int) {
  if (running_app) running_app->stop();
}

int init_db(const char* argv0) {
  try {
    core::Config config = core::load_config(argv0);
    db::Pool pool(config.database);
    const char* password = std::getenv("POS_ADMIN_PASSWORD");
    return access::init_db(pool, password ? password : "") ? 0 : 1;
  } catch (const std::exception& e) {
    log_line("خطأ في تهيئة النظام: ", e.what());
    return 1;
  }
}

int serve(const char* argv0) {
  std::unique_ptr<core::App> app;
  try {
    core::Config config = core::load_config(argv0);          // settings, signing key, database address
    app = std::make_unique<core::App>(std::move(config));    // app, hub and pool (no connection yet)
    core::set_app(app.get());
    app->hub().set_authorizer(access::realtime_session_allowed);
    register_hub_handlers(app->hub());                         // connect, disconnect, default error
    app->set_context_provider(core::inject_company_settings);  // every page gets the company settings
    app->set_error_handler(access::handle_error);
    core::register_routes(*app);                               // rows, with the page-sent hub events among them
    access::use_password_lane(*app);                           // password checks wait apart from the workers
    pos::use_password_lane_for_removal(*app);                  // and so does the removal of a saved line
    db::Session db(app->pool());
    model::create_missing_tables(db);
  } catch (const std::exception& e) {
    std::cerr << "Start-up failed: " << e.what() << std::endl;
    return 1;
  }

  running_app = app.get();
  std::signal(SIGINT, on_signal);
  std::signal(SIGTERM, on_signal);
  try {
    app->serve();
  } catch (const std::exception& e) {
    std::cout << "\n" << "خطأ في تشغيل التطبيق: " << e.what() << "\n" << "اضغط Enter للخروج..." << std::flush;
    std::string line;
    std::getline(std::cin, line);
    return 1;
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc > 1 && std::strcmp(argv[1], "init-db") == 0) return init_db(argv[0]);
  if (argc > 1) {
    std::cerr << "usage: " << argv[0] << " [init-db]" << std::endl;
    return 2;
  }
  return serve(argv[0]);
}
