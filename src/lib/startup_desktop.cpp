// The desktop executable's start-up: the process modes, the TLS stack, the application context
// on its own thread, then the GTK shell.
#include <cstdio>
#include <cstdlib>
#include <curl/curl.h>
#include <pthread.h>
#include <unistd.h>

#include "app_context/app_context.hpp"
#include "base/app_paths.hpp"
#include "lib/startup.hpp"
#include "planning/market_clock.hpp"
#include "shell/gtk_shell.hpp"

namespace startup {
namespace {

constexpr std::size_t CONTEXT_STACK_SIZE = 8 * 1024 * 1024;

[[noreturn]] void end_process(int status) {
  // Threads of the runtime and the tick may still run: no static destructors under them.
  std::fflush(stdout);
  std::fflush(stderr);
  _exit(status);
}

[[noreturn]] void fatal(const std::string& message) {
  std::fprintf(stderr, "%s\n", message.c_str());
  end_process(101);
}

struct ContextBuild {
  bool failed = false;
};

void* build_context(void* out) {
  pthread_setname_np(pthread_self(), "create-context");
  try {
    (void)app_context::context();
  } catch (...) {
    static_cast<ContextBuild*>(out)->failed = true;
  }
  return nullptr;
}

// The context is large and built once, on a thread with a stack big enough for it.
void build_context_on_large_stack() {
  pthread_attr_t attributes;
  pthread_attr_init(&attributes);
  pthread_attr_setstacksize(&attributes, CONTEXT_STACK_SIZE);
  ContextBuild build;
  pthread_t thread;
  const int created = pthread_create(&thread, &attributes, build_context, &build);
  pthread_attr_destroy(&attributes);
  if (created != 0) fatal("unable to create thread with 8MiB stack");
  pthread_join(thread, nullptr);
  if (build.failed) fatal("the generated application context panicked during creation");
}

}  // namespace

void run(int argc, char** argv) {
  if (managed_gateway::background_mode(argc, argv)) return;
  // libcurl with OpenSSL brings its own TLS set-up; it only has to succeed before any connection.
  if (curl_global_init(CURL_GLOBAL_DEFAULT) != CURLE_OK)
    fatal("the TLS crypto provider must initialize: installing the default provider failed");
  // Every scheduled instant and session is New York time: without the zone data nothing can be
  // planned safely, so stop now rather than mid-run.
  if (auto zone = planning::check_new_york_zone(); !zone) fatal(zone.error());
  build_context_on_large_stack();
  auto directory = app_paths::local_data_directory();
  if (!directory) fatal(std::string(shell::BUILD_FAILURE_PREFIX) + directory.error());
  auto shell = shell::make_gtk_shell(*directory);
  end_process(run_application(*shell, std::vector<std::string>(argv, argv + argc)));
}

}  // namespace startup
