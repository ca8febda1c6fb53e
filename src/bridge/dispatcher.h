// Routes each call from page script: the window and capability check, the
// command table, argument binding, and the command body on a worker thread.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "app/app_state.h"
#include "bridge/call.h"
#include "bridge/capability.h"
#include "bridge/worker_pool.h"
#include "commands/task_commands.h"
#include "platform/desktop_places.h"
#include "platform/reveal_target.h"
#include "platform/system_facts.h"
#include "platform/web_host.h"

namespace zeq::bridge {

// The platform's open operations; each gives an error text or nothing. They
// are handed only addresses in the opener's scope and checked reveal targets.
struct SystemOpener {
  std::function<std::optional<std::string>(const std::string& uri)> open_uri;
  std::function<std::optional<std::string>(const platform::RevealTarget& target)> reveal_path;
};

// The window's operations behind the settings commands; each is called on the
// UI thread and answers through its callback, later, on the UI thread.
struct WindowOperations {
  std::function<void(platform::Finished done)> clear_web_cache;
  std::function<void(const platform::FileChooserRequest& request, platform::FileChosen done)> choose_file;
};

// Calls of one command that may wait for a worker; later ones are refused
// until some have run. A page polling in a loop must not queue without end.
inline constexpr std::size_t max_waiting_calls_per_command = 8;

class Dispatcher {
 public:
  // `worker_command` starts a task worker: the program itself in its worker mode.
  Dispatcher(std::shared_ptr<AppState> state, std::shared_ptr<const platform::SystemFacts> facts, SystemOpener opener,
             std::size_t worker_threads, platform::DesktopPlaces places = {}, WindowOperations window = {},
             std::vector<std::string> worker_command = {"/proc/self/exe", "--worker"});
  // Ends requests still waiting for the service, so that closing the window
  // does not wait for it, then lets the running commands finish. The state's
  // client refuses requests from then on: the dispatcher lives as long as the
  // window does.
  ~Dispatcher();

  // Answers through `reply` exactly once, now or later from a worker thread.
  void handle(const std::string& window_label, const std::string& message_json,
              const std::shared_ptr<platform::Reply>& reply);

 private:
  struct Command {
    // Default initialisers let the table name only what each command uses.
    std::vector<std::string> texts = {};
    std::vector<std::string> flags = {};
    // One of the three: a body for a worker thread, whose result or exception
    // answers the page; one that runs on the UI thread and answers itself; or
    // one that reads the call's arguments itself, on the UI thread, and
    // answers later (a CallRejected it throws answers at once).
    std::function<nlohmann::json(const BoundCall&)> run = {};
    std::function<void(const BoundCall&, const std::shared_ptr<platform::Reply>&)> run_on_ui = {};
    std::function<void(const nlohmann::json& arguments, const std::shared_ptr<platform::Reply>&)> start = {};
  };

  void dispatch(const std::string& window_label, const Call& call, const std::shared_ptr<platform::Reply>& reply);
  void run_opener_operation(const Call& call, const std::shared_ptr<platform::Reply>& reply);
  void clear_web_cache(const std::shared_ptr<platform::Reply>& reply);
  void choose_file(const std::string& purpose, const std::shared_ptr<platform::Reply>& reply);
  void read_chosen_file(const std::string& path, const std::shared_ptr<platform::Reply>& reply);
  std::map<std::string, Command, std::less<>> command_table();

  std::shared_ptr<AppState> state_;
  std::shared_ptr<const platform::SystemFacts> facts_;
  SystemOpener opener_;
  platform::DesktopPlaces places_;
  WindowOperations window_;
  Capability capability_;
  // UI thread only. The chooser answers later, perhaps after the dispatcher
  // has gone: its callback holds `alive_` weakly and looks first.
  bool choosing_file_ = false;
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
  std::map<std::string, Command, std::less<>> commands_;
  commands::TaskDesk tasks_;
  WorkerPool workers_;  // last: its threads stop before the members they use go
};

}  // namespace zeq::bridge
