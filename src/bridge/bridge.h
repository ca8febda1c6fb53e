// The command bridge between page scripts and the host.
#pragma once

#include <memory>

#include "app/app_state.h"
#include "platform/desktop_places.h"
#include "platform/web_host.h"

namespace zeq::bridge {

// Adds the page-facing init scripts, the message handler with the command
// dispatcher, the new-window handler that sends web addresses to the system
// browser, and the navigation handler that sends the link opener's addresses
// to the system. `host` must outlive its handlers, as it holds them.
// `places` are where the settings commands write.
void install(platform::WebHost& host, std::shared_ptr<AppState> state, platform::DesktopPlaces places);

}  // namespace zeq::bridge
