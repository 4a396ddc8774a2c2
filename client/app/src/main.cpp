// The program's entry: chooses the profile, builds the configuration on a
// thread with an 8 MiB stack, and hands the main thread to the shell.
#include <pthread.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <tolvane/conn/core_client.hpp>

#include "app_state.hpp"
#include "config.hpp"
#include "heap_keeper.hpp"
#include "profile.hpp"
#include "shell.hpp"
#include "started_programs.hpp"

namespace {

constexpr std::size_t kConfigThreadStack = 8 * 1024 * 1024;  // 8,388,608 bytes
constexpr int kConfigFailureStatus = 101;

struct ConfigJob {
  std::optional<tolvane::app::BuildContext> ctx;
  std::string error;
};

void* build_config(void* arg) {
  auto* job = static_cast<ConfigJob*>(arg);
  try {
    job->ctx = tolvane::app::build_context();
  } catch (const std::exception& e) {
    job->error = e.what();
  } catch (...) {
    job->error = "unknown failure";
  }
  return nullptr;
}

tolvane::app::BuildContext build_context_on_big_stack() {
  ConfigJob job;
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  int rc = pthread_attr_setstacksize(&attr, kConfigThreadStack);
  pthread_t thread{};
  if (rc == 0) rc = pthread_create(&thread, &attr, build_config, &job);
  pthread_attr_destroy(&attr);
  if (rc != 0) {
    std::fprintf(stderr, "unable to create thread with 8MiB stack: %s\n", std::strerror(rc));
    std::exit(kConfigFailureStatus);
  }
  pthread_join(thread, nullptr);
  if (!job.ctx) {
    std::fprintf(stderr, "tolvane: the application configuration could not be created: %s\n",
                 job.error.c_str());
    std::exit(kConfigFailureStatus);
  }
  return std::move(*job.ctx);
}

}  // namespace

int main(int argc, char** argv) {
  using namespace tolvane::app;
  // Before anything changes the environment: the programs this one starts
  // get it as the user gave it (started_programs.hpp).
  keep_environment_for_started_programs();
  // Before any thread: what passes through the program goes back to the
  // system once it has passed (heap_keeper.hpp).
  configure_heap();

  // Arguments are read as bytes: a malformed character never fails start-up,
  // it is dropped by the name filter.
  const char* env = std::getenv("TOLVANE_PROFILE");
  std::optional<std::string_view> env_value;
  if (env != nullptr && is_valid_utf8(env)) env_value = env;
  const std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
  const std::string profile = select_profile(env_value, args);

  auto pending = std::make_shared<PendingUpdate>();
  const BuildContext ctx = build_context_on_big_stack();

  register_app_scheme();
  HeapKeeper heap_keeper;
  // The core asks the keeper to hand back what a large release freed.
  tolvane::conn::set_freed_memory_handler(&heap_hand_back);
  return run_shell(argc, argv, ctx, profile, std::move(pending));
}
