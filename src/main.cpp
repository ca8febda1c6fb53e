#include <cstdio>
#include <cstring>
#include <exception>

#include "app/app.h"

int main(int argc, char** argv) {
  // "--automation" lets WebKitWebDriver drive the window; the end-to-end tests use it.
  const bool automation = argc > 1 && std::strcmp(argv[1], "--automation") == 0;
  try {
    return zeq::app::run(automation);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "error while running dorvan application: %s\n", e.what());
    return 101;
  }
}
