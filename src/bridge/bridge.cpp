#include "bridge/bridge.h"

#include <algorithm>
#include <iostream>
#include <thread>

#include "bridge/capability.h"
#include "bridge/page_scripts.h"

namespace zeq::bridge {

namespace {

// Commands mostly wait on the network, so a few more threads than cores keep
// overlapping calls from queueing behind a slow service.
std::size_t worker_count() { return std::max<std::size_t>(4, std::thread::hardware_concurrency()); }

// `allowed` is the opener's check of `uri`, made by the caller.
void open_in_system(platform::WebHost& host, const std::string& uri, bool allowed) {
  if (!allowed) return;
  if (const auto failure = host.open_with_default_app(uri)) {
    std::cerr << "cannot open " << uri << ": " << *failure << "\n";
  }
}

}  // namespace

void install(platform::WebHost& host, const CommandsMaker& commands) {
  host.add_init_script(std::string(invoke_script()));
  host.add_init_script(std::string(link_interception_script()));

  SystemOpener opener{
      [&host](const std::string& uri) { return host.open_with_default_app(uri); },
      [&host](const desktop::RevealTarget& target) { return host.reveal_in_file_manager(target); },
  };
  auto dispatcher = std::make_shared<Dispatcher>(commands, std::move(opener), worker_count());
  host.set_message_handler([dispatcher](const std::string& window_label, std::string message_json,
                                        std::shared_ptr<platform::Reply> reply) {
    dispatcher->handle(window_label, message_json, reply);
  });

  // window.open of a web address goes to the system browser; anything else
  // would need a second window, which this program never opens.
  host.set_new_window_handler([&host](const std::string& uri) { open_in_system(host, uri, is_web_address(uri)); });
  // A link or script that would take the page elsewhere: what the link opener
  // would open goes to the system instead; the page stays.
  host.set_navigation_handler([&host](const std::string& uri) { open_in_system(host, uri, opener_scope_allows(uri)); });
}

}  // namespace zeq::bridge
