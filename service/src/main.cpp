// zeq-service: the reference network service on a loopback port.
#include "options.h"
#include "service.h"

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <pthread.h>
#include <thread>

namespace {

// Stops the server on SIGINT or SIGTERM from a thread of its own, so that
// open transactions finish and the store is closed cleanly.
std::thread stop_on_signal(zeq::service::Service& service, sigset_t signals) {
  return std::thread([&service, signals] {
    int received = 0;
    sigwait(&signals, &received);
    service.stop();
  });
}

}  // namespace

int main(int argc, char** argv) {
  using namespace zeq::service;
  std::string error;
  auto line = parse_command_line(std::vector<std::string>(argv + 1, argv + argc), error);
  if (!line) {
    std::fprintf(stderr, "zeq-service: %s\n%s", error.c_str(), kUsage);
    return 2;
  }
  if (line->help) {
    std::fputs(kUsage, stdout);
    return 0;
  }
  if (!line->config.demo_password) {
    if (const char* from_env = std::getenv("ZEQ_DEMO_PASSWORD"); from_env && *from_env) {
      line->config.demo_password = from_env;
    }
  }

  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGINT);
  sigaddset(&signals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);

  try {
    const bool demo = line->config.demo_password.has_value();
    Service service(std::move(line->config));
    const int port = service.bind(line->port);
    if (demo) std::printf("zeq-service: demo account demo@zeq.local (user demo) is ready\n");
    std::printf("zeq-service: listening on http://127.0.0.1:%d\n", port);
    std::fflush(stdout);
    std::thread stopper = stop_on_signal(service, signals);
    stopper.detach();
    service.run();
  } catch (const std::exception& e) {
    std::fprintf(stderr, "zeq-service: %s\n", e.what());
    return 1;
  }
  return 0;
}
