// Shared state of the host, created once at start-up and handed to every command.
#pragma once

#include <string>

namespace zeq {

struct AppState {
  explicit AppState(std::string service_url) : service_url(std::move(service_url)) {}
  std::string service_url;
};

}  // namespace zeq
