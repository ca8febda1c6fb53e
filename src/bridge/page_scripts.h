// The scripts the bridge puts into every page before the page's own scripts.
#pragma once

#include <string_view>

namespace zeq::bridge {

// Publishes window.__ZEQ__.invoke(cmd, args): a promise of the command's result
// that rejects with a plain error text.
std::string_view invoke_script();

// Hands clicks on links that would open a new window (target "_blank", or Ctrl
// or Shift held) with a web, mail or telephone address to the system's default
// application. Needs invoke_script() to have run first.
std::string_view link_interception_script();

}  // namespace zeq::bridge
