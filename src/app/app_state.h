// Shared state of the host, created once at start-up and handed to every command.
// Commands reach shared data only through it; its one mutable datum is the
// client's token, which the client guards itself.
#pragma once

#include <chrono>
#include <string>

#include "api_client/api_client.h"

namespace zeq {

struct AppState {
  explicit AppState(std::string service_url,
                    std::chrono::milliseconds request_timeout = api_client::ApiClient::default_timeout)
      : api(std::move(service_url), request_timeout) {}

  api_client::ApiClient api;
};

}  // namespace zeq
