// The command bridge between page scripts and the host.
#pragma once

#include "bridge/dispatcher.h"
#include "platform/web_host.h"

namespace zeq::bridge {

// Adds the page-facing init scripts, the message handler with a dispatcher of
// the given commands, the new-window handler that sends web addresses to the
// system browser, and the navigation handler that sends the link opener's
// addresses to the system. `host` must outlive its handlers, as it holds them.
void install(platform::WebHost& host, const CommandsMaker& commands);

}  // namespace zeq::bridge
