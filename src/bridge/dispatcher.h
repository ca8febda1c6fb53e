// Routes each call from page script: the window and capability check, the
// lookup in the command table it was given, argument binding, and the command
// body on a worker thread. Which commands exist is the program's business
// (src/app); the dispatcher knows none of them by name.
#pragma once

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "bridge/call.h"
#include "bridge/capability.h"
#include "bridge/worker_pool.h"
#include "desktop/reveal_target.h"
#include "platform/web_host.h"

namespace zeq::bridge {

// The platform's open operations; each gives an error text or nothing. They
// are handed only addresses in the opener's scope and checked reveal targets.
struct SystemOpener {
  std::function<std::optional<std::string>(const std::string& uri)> open_uri;
  std::function<std::optional<std::string>(const desktop::RevealTarget& target)> reveal_path;
};

// Calls of one command that may wait for a worker; later ones are refused
// until some have run. A page polling in a loop must not queue without end.
inline constexpr std::size_t max_waiting_calls_per_command = 8;

// One entry of the command table: the arguments it binds and its body.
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
using CommandTable = std::map<std::string, Command, std::less<>>;

struct Commands {
  CommandTable table;
  // Called first when the dispatcher goes, before its worker threads are
  // waited for: it ends whatever a running body waits on (the service).
  std::function<void()> closing = {};
};
// Makes the commands once, handed the threads that run bodies off the UI
// thread, for a command that answers later and has slow work left then.
using CommandsMaker = std::function<Commands(WorkerPool& background)>;

// The page receives a result as its JSON text, wrapped in one JSON string, and
// parses it itself: WebKit's reply transport does not keep the order of object
// keys, and the host's objects must reach the page in ascending key order.
std::string as_wrapped_json_text(const nlohmann::json& result);

// Runs `produce` and answers with its JSON, or with the text of whatever it threw.
void answer(platform::Reply& reply, const std::function<nlohmann::json()>& produce);

class Dispatcher {
 public:
  Dispatcher(const CommandsMaker& make_commands, SystemOpener opener, std::size_t worker_threads);
  // Calls the commands' closing, then lets the running bodies finish. The
  // dispatcher lives as long as the window does.
  ~Dispatcher();
  Dispatcher(const Dispatcher&) = delete;
  Dispatcher& operator=(const Dispatcher&) = delete;

  // Answers through `reply` exactly once, now or later from a worker thread.
  void handle(const std::string& window_label, const std::string& message_json,
              const std::shared_ptr<platform::Reply>& reply);

 private:
  void dispatch(const std::string& window_label, const Call& call, const std::shared_ptr<platform::Reply>& reply);
  void run_opener_operation(const Call& call, const std::shared_ptr<platform::Reply>& reply);

  SystemOpener opener_;
  Capability capability_;
  Commands commands_;
  WorkerPool workers_;  // last: its threads stop before the commands they run go
};

}  // namespace zeq::bridge
