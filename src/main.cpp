#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <string>
#include <vector>

#include "app/app.h"
#include "app/run_options.h"
#include "worker/launcher.h"
#include "worker/worker_main.h"

int main(int argc, char** argv) {
  // "--worker": a task worker the client started for itself (src/worker); it
  // answers task requests on standard input and never opens a window.
  if (argc > 1 && std::strcmp(argv[1], "--worker") == 0) return zeq::worker::worker_main(zeq::worker::task_workloads());
  // "--worker-launcher <command>": starts the task workers in one session of
  // their own for the client (src/worker/launcher.h).
  if (argc > 1 && std::strcmp(argv[1], "--worker-launcher") == 0) {
    return zeq::worker::launcher_main(std::vector<std::string>(argv + 2, argv + argc));
  }
  // "--automation" lets WebKitWebDriver drive the window (the end-to-end tests
  // use it); "--verbose" or ZEQ_VERBOSE=1 writes the page's console messages
  // to standard error.
  const auto options =
      zeq::app::read_run_options(std::vector<std::string>(argv + 1, argv + argc), std::getenv("ZEQ_VERBOSE"));
  try {
    return zeq::app::run(options);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "error while running dorvan application: %s\n", e.what());
    return 101;
  }
}
