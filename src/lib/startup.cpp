/*
 * Starts the program and connects its callbacks to the shell. run_application resolves the data
 * directory, claims the single instance there and begins to serve later launches, all before
 * shell.run gets the callbacks. The setup callback then installs the gateway, the tick thread and
 * the lifecycle parts, stopping at the first failure. After that, closing the main window hides
 * it, and an exit request asks for confirmation until EXPLICIT_QUIT_CONFIRMED is set.
 */
#include "lib/startup.hpp"

#include <cstdio>

#include "lib/app_lifecycle.hpp"
#include "lib/command_modules.hpp"
#include "shell/single_instance.hpp"

namespace startup {
namespace {

// True means the close was handled here by hiding the window; other windows and other events get
// false.
bool on_window_event(shell::Shell& shell, std::string_view label, shell::WindowEvent event) {
  if (label != shell::MAIN_WINDOW || event != shell::WindowEvent::close_requested) return false;
  app_lifecycle::hide_main_window(shell, label);
  return true;
}

bool on_run_event(shell::Shell& shell, const shell::RunEvent& event) {
  switch (event.kind) {
    case shell::RunEvent::Kind::exit_requested:
      // confirm_explicit_quit sets this flag before it requests the exit, so that request gets
      // false here instead of asking the user again.
      if (app_lifecycle::EXPLICIT_QUIT_CONFIRMED.load(std::memory_order_seq_cst)) return false;
      app_lifecycle::request_quit_confirmation(shell);
      return true;
    case shell::RunEvent::Kind::reopen:
      app_lifecycle::show_main_window(shell);
      return false;
  }
  return false;
}

// The other launch's arguments do not matter: even one with "--background" brings the window
// forward. Runs on the guard's thread, so the window work goes to the main thread.
void on_second_instance(shell::Shell& shell) {
  shell.post_to_main([&shell] {
    // Checked when the posted work runs, not when it is posted: serving begins before shell.run,
    // so another launch can arrive while there is no main window yet.
    if (!shell.has_window(shell::MAIN_WINDOW)) return;
    (void)shell.unminimize_window(shell::MAIN_WINDOW);
    (void)shell.show_window(shell::MAIN_WINDOW);
    (void)shell.focus_window(shell::MAIN_WINDOW);
  });
}

}  // namespace

std::expected<void, std::string> setup(shell::Shell& shell, const std::vector<std::string>& arguments,
                                       const Options& options) {
  auto directory = shell.local_data_directory();
  if (!directory) return std::unexpected(directory.error());
  if (auto installed = options.install_gateway(*directory); !installed) return installed;
  if (auto started = native_schedule::start(shell, options.tick_period, options.tick_wait); !started) return started;
  if (auto installed = app_lifecycle::install(shell); !installed) return installed;
  // A hidden start is not a user's close: no "vrl://app-backgrounded".
  if (app_lifecycle::should_start_hidden(arguments) && shell.has_window(shell::MAIN_WINDOW))
    (void)shell.hide_window(shell::MAIN_WINDOW);
  return {};
}

// Gives 101 when a step before shell.run fails, 0 when the launch was handed over, and otherwise
// what shell.run returns.
int run_application(shell::Shell& shell, std::vector<std::string> arguments, Options options) {
  auto directory = shell.local_data_directory();
  if (!directory) {
    std::fprintf(stderr, "%s%s\n", std::string(shell::BUILD_FAILURE_PREFIX).c_str(), directory.error().c_str());
    return 101;
  }
  auto instance = single_instance::acquire(*directory, arguments);
  if (!instance) {
    std::fprintf(stderr, "%s%s\n", std::string(shell::BUILD_FAILURE_PREFIX).c_str(), instance.error().c_str());
    return 101;
  }
  // This comes before the callbacks are built, so a handed-over launch never reaches setup and
  // starts no second gateway or tick thread.
  if (*instance == single_instance::Outcome::handed_over) return 0;
  if (auto served = single_instance::serve([&shell](std::vector<std::string>, std::string) { on_second_instance(shell); });
      !served) {
    std::fprintf(stderr, "%s%s\n", std::string(shell::BUILD_FAILURE_PREFIX).c_str(), served.error().c_str());
    return 101;
  }

  shell::Application application;
  application.application_menu = app_lifecycle::application_menu;
  // The application-wide handler and the tray's handler both see every menu event.
  application.menu_event = [](shell::Shell& s, std::string_view id) {
    app_lifecycle::handle_application_menu_event(s, id);
    app_lifecycle::handle_tray_menu_event(s, id);
  };
  // Arguments and options are captured by value, so the callback owns its copies.
  application.setup = [arguments, options](shell::Shell& s) { return setup(s, arguments, options); };
  application.window_event = on_window_event;
  application.run_event = on_run_event;
  application.command = [](shell::Shell& s, std::string_view name, const shell::Json& args, shell::Reply reply) {
    command_table::dispatch(s, name, args, std::move(reply));
  };
  return shell.run(std::move(application));
}

}  // namespace startup
