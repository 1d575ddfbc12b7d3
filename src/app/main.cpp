// Start-up: builds the application, the real-time hub and the database pool,
// registers everything in its fixed order, creates missing tables and serves.
// `pos-server init-db` prepares an empty database instead (tables and first administrator);
// `pos-server set-password NAME` gives a user a new password.
#include "access/auth.hpp"
#include "access/bootstrap.hpp"
#include "access/guard.hpp"
#include "app/routes.hpp"
#include "core/app.hpp"
#include "core/company_context.hpp"
#include "core/config.hpp"
#include "core/model/schema.hpp"
#include "core/realtime_handlers.hpp"
#include "pos/corrections.hpp"
#include "platform/util/log.hpp"
#include "platform/util/memory.hpp"

#include <pthread.h>
#include <unistd.h>

#include <atomic>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <string>
#include <thread>

using namespace pos;

namespace {

std::atomic<core::App*> running_app{nullptr};
std::atomic<bool> stop_requested{false};
std::atomic<bool> waiting_for_enter{false};

// SIGINT and SIGTERM are taken by a thread of their own (every other thread blocks
// them), so stopping runs as ordinary code at any moment: during start-up it stops
// before serving, while serving it stops the server cleanly, at the prompt after a
// failed start it ends the program. A second signal ends it at once.
void watch_signals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);  // before any other thread exists
  std::thread([set] {
    for (;;) {
      int sig = 0;
      if (sigwait(&set, &sig) != 0) continue;
      if (stop_requested.exchange(true) || waiting_for_enter) std::_Exit(1);
      log_line(sig == SIGINT ? "SIGINT: stopping" : "SIGTERM: stopping");
      if (core::App* app = running_app.load()) app->stop();
    }
  }).detach();
}

// The console commands on the database. The password comes in POS_ADMIN_PASSWORD,
// so that it never shows in the process list or the shell's history.
template <class Work>
int with_password(const char* argv0, const char* failure, Work work) {
  try {
    core::Config config = core::load_config(argv0);
    db::Pool pool(config.database);
    const char* password = std::getenv("POS_ADMIN_PASSWORD");
    return work(pool, std::string(password ? password : "")) ? 0 : 1;
  } catch (const std::exception& e) {
    log_line(failure, e.what());
    return 1;
  }
}

int init_db(const char* argv0) {
  return with_password(argv0, "خطأ في تهيئة النظام: ",
                       [](db::Pool& pool, const std::string& password) { return access::init_db(pool, password); });
}

// `pos-server set-password NAME`: the new password as for init-db.
int set_password(const char* argv0, const char* username) {
  return with_password(argv0, "The password was not changed: ", [username](db::Pool& pool, const std::string& password) {
    return access::set_password(pool, username, password);
  });
}

int serve(const char* argv0) {
  watch_signals();
  give_back_large_blocks();
  limit_allocator_arenas();
  std::unique_ptr<core::App> app;
  try {
    core::Config config = core::load_config(argv0);          // settings, signing key, database address
    app = std::make_unique<core::App>(std::move(config));    // app, hub and pool (no connection yet)
    core::set_app(app.get());
    running_app = app.get();  // a stop asked for from here on is kept until serving starts
    if (stop_requested) app->stop();
    app->hub().set_authorizer(access::realtime_session_allowed);
    app->hub().set_user_of(access::realtime_user_of);          // connections are bounded per user
    register_hub_handlers(app->hub());                         // connect, disconnect, default error
    app->set_context_provider(core::inject_company_settings);  // every page gets the company settings
    app->set_error_handler(access::handle_error);
    app::register_routes(*app);                                // rows, with the page-sent hub events among them
    access::use_password_lane(*app);                           // password checks wait apart from the workers
    pos::use_password_lane_for_removal(*app);                  // and so does the removal of a saved line
    db::Session db(app->pool());
    model::create_missing_tables(db);
  } catch (const std::exception& e) {
    std::cerr << "Start-up failed: " << e.what() << std::endl;
    return 1;
  }

  try {
    app->serve();
  } catch (const std::exception& e) {
    std::cout << "\n" << "خطأ في تشغيل التطبيق: " << e.what() << "\n" << std::flush;
    // Someone at a terminal reads the message before the window goes; a service
    // manager or a script gets the status at once.
    if (!isatty(STDIN_FILENO)) return 1;
    waiting_for_enter = true;
    std::cout << "اضغط Enter للخروج..." << std::flush;
    std::string line;
    std::getline(std::cin, line);
    return 1;
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 2 && std::strcmp(argv[1], "init-db") == 0) return init_db(argv[0]);
  if (argc == 3 && std::strcmp(argv[1], "set-password") == 0) return set_password(argv[0], argv[2]);
  if (argc > 1) {
    std::cerr << "usage: " << argv[0] << " [init-db | set-password NAME]" << std::endl;
    return 2;
  }
  return serve(argv[0]);
}
