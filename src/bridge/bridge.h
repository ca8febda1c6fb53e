// The command bridge between page scripts and the host.
#pragma once

#include <memory>

#include "app/app_state.h"
#include "platform/web_host.h"

namespace zeq::bridge {

// Adds the page-facing init scripts and the message handler to `host`.
void install(platform::WebHost& host, std::shared_ptr<AppState> state);

}  // namespace zeq::bridge
