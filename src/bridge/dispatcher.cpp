#include "bridge/dispatcher.h"

#include "commands/commands.h"
#include "commands/desktop_commands.h"
#include "platform/picked_file.h"
#include "platform/power_source.h"

namespace zeq::bridge {

namespace {

// The page receives a result as its JSON text, wrapped in one JSON string, and
// parses it itself: WebKit's reply transport does not keep the order of object
// keys, and the host's objects must reach the page in ascending key order.
std::string as_wrapped_json_text(const nlohmann::json& result) { return nlohmann::json(result.dump()).dump(); }

// Runs `produce` and answers with its JSON, or with the text of whatever it threw.
void answer(platform::Reply& reply, const std::function<nlohmann::json()>& produce) {
  std::string text;
  try {
    text = as_wrapped_json_text(produce());
  } catch (const std::exception& e) {
    reply.reject(e.what());
    return;
  } catch (...) {
    reply.reject("the command failed without a description");
    return;
  }
  reply.resolve(std::move(text));
}

constexpr const char* clear_cache_failed_prefix = "清除缓存失败: ";
constexpr const char* choose_file_failed_prefix = "选择文件失败: ";
constexpr const char* plain_chooser_title = "选择文件";
// A title, not a text to store: a chooser's title bar shows far less.
constexpr std::size_t max_chooser_title_bytes = 200;

}  // namespace

Dispatcher::Dispatcher(std::shared_ptr<AppState> state, std::shared_ptr<const platform::SystemFacts> facts,
                       SystemOpener opener, std::size_t worker_threads, platform::DesktopPlaces places,
                       WindowOperations window, std::vector<std::string> worker_command)
    : state_(std::move(state)),
      facts_(std::move(facts)),
      opener_(std::move(opener)),
      places_(std::move(places)),
      window_(std::move(window)),
      capability_(main_window_capability()),
      commands_(command_table()),
      tasks_(std::move(worker_command)),
      workers_(worker_threads, max_waiting_calls_per_command) {}

Dispatcher::~Dispatcher() { state_->api.abort_requests(); }

// The program's commands, as page script calls them through
// window.__ZEQ__.invoke(cmd, args). Every argument named here is required;
// other keys are ignored. Failures reject with a text.
//
//   login               {email: text, password: text}  → the LoginResponse
//   register_node       {username: text}               → the service's reply
//   get_system_info     {}                              → the machine facts
//   set_autostart       {enabled: bool}  → {enabled, path}: the XDG autostart
//                       entry of this program is written (true) or removed
//   set_start_minimized {enabled: bool}  → {enabled}: from the next start on,
//                       the window starts minimised (or not)
//   clear_web_cache     {}               → null, once the web view's HTTP
//                       caches are empty; local storage and cookies stay
//   get_storage_info    {}               → {free_bytes, total_bytes,
//                       used_bytes}: the room on the profile folder's
//                       filesystem and the size of the files in the folder
//   choose_file         {purpose: text}  → {name, text} of the JSON file the
//                       user picked (at most 1 MiB of UTF-8), or null when
//                       cancelled; `purpose` titles the chooser ("" for a
//                       plain one); one chooser at a time
//   run_task            {taskId, type, params, limits, timeLimitMs} (see
//                       commands/task_commands.h) → {result, seconds,
//                       cpuSeconds} once the task ran in a worker process,
//                       or rejects with the task's failure text
//   cancel_task         {taskId: text}   → null; that task's run_task rejects
//                       with 任务已取消
//   get_power_state     {}               → {onBattery, known}: UPower's word
//
// Besides these, the link opener's two operations (see run_opener_operation).
std::map<std::string, Dispatcher::Command, std::less<>> Dispatcher::command_table() {
  // The lambdas hold the dispatcher's own shared state, not the dispatcher,
  // except those that run on the UI thread, which the dispatcher outlives.
  auto state = state_;
  auto facts = facts_;
  auto places = places_;
  std::map<std::string, Command, std::less<>> table;
  table["login"] = {.texts = {"email", "password"}, .run = [state](const BoundCall& args) {
                      return commands::login(*state, args.text("email"), args.text("password"));
                    }};
  table["register_node"] = {.texts = {"username"}, .run = [state, facts](const BoundCall& args) {
                              return commands::register_node(*state, *facts, args.text("username"));
                            }};
  table["get_system_info"] = {.run = [facts](const BoundCall&) { return commands::get_system_info(*facts); }};
  table["set_autostart"] = {.flags = {"enabled"}, .run = [places](const BoundCall& args) {
                              return commands::set_autostart(places, args.flag("enabled"));
                            }};
  table["set_start_minimized"] = {.flags = {"enabled"}, .run = [places](const BoundCall& args) {
                                    return commands::set_start_minimized(places, args.flag("enabled"));
                                  }};
  table["get_storage_info"] = {.run = [places](const BoundCall&) { return commands::get_storage_info(places); }};
  table["clear_web_cache"] = {.run_on_ui = [this](const BoundCall&, const std::shared_ptr<platform::Reply>& reply) {
                                clear_web_cache(reply);
                              }};
  table["choose_file"] = {.texts = {"purpose"},
                          .run_on_ui = [this](const BoundCall& args, const std::shared_ptr<platform::Reply>& reply) {
                            choose_file(args.text("purpose"), reply);
                          }};
  table["run_task"] = {.start = [this](const nlohmann::json& arguments, const std::shared_ptr<platform::Reply>& reply) {
    commands::TaskCall call;
    try {
      call = commands::read_task_call(arguments);
    } catch (const std::invalid_argument& e) {
      throw CallRejected(e.what());
    }
    tasks_.start(std::move(call), [reply](commands::TaskDesk::Answer answer) {
      if (answer.reply) {
        reply->resolve(as_wrapped_json_text(*answer.reply));
      } else {
        reply->reject(answer.error);
      }
    });
  }};
  table["cancel_task"] = {.texts = {"taskId"},
                          .run_on_ui = [this](const BoundCall& args, const std::shared_ptr<platform::Reply>& reply) {
                            tasks_.cancel(args.text("taskId"));
                            reply->resolve(as_wrapped_json_text(nullptr));
                          }};
  table["get_power_state"] = {.run = [](const BoundCall&) {
    const platform::PowerState power = platform::read_power_state();
    return nlohmann::json{{"onBattery", power.on_battery}, {"known", power.known}};
  }};
  return table;
}

void Dispatcher::handle(const std::string& window_label, const std::string& message_json,
                        const std::shared_ptr<platform::Reply>& reply) {
  try {
    dispatch(window_label, parse_call(message_json), reply);
  } catch (const CallRejected& e) {
    reply->reject(e.what());
  }
}

void Dispatcher::dispatch(const std::string& window_label, const Call& call,
                          const std::shared_ptr<platform::Reply>& reply) {
  if (window_label != capability_.window_label) {
    throw CallRejected("command " + call.command + " is not allowed from window \"" + window_label + "\"");
  }
  if (const auto command = commands_.find(call.command); command != commands_.end()) {
    BoundCall arguments{bind_text_arguments(call, command->second.texts),
                        bind_flag_arguments(call, command->second.flags)};
    if (command->second.start) {
      command->second.start(call.arguments, reply);
      return;
    }
    if (command->second.run_on_ui) {
      command->second.run_on_ui(arguments, reply);
      return;
    }
    const bool queued =
        workers_.submit(call.command, [run = command->second.run, arguments = std::move(arguments), reply] {
          answer(*reply, [&] { return run(arguments); });
        });
    if (!queued) {
      throw CallRejected("command " + call.command + " refused: " + std::to_string(workers_.max_waiting_per_lane()) +
                         " calls of it are already waiting to run; try again later");
    }
    return;
  }
  if (call.command == open_url_operation || call.command == reveal_operation) {
    if (!capability_.grants(window_label, call.command)) {
      throw CallRejected(call.command + " is not granted to window \"" + window_label + "\"");
    }
    run_opener_operation(call, reply);
    return;
  }
  throw CallRejected("command " + call.command + " not found");
}

// Runs on the UI thread: the platform's open operations belong to it and return quickly.
void Dispatcher::run_opener_operation(const Call& call, const std::shared_ptr<platform::Reply>& reply) {
  std::optional<std::string> failure;
  if (call.command == open_url_operation) {
    const std::string url = bind_text_arguments(call, {"url"}).find("url")->second;
    if (!opener_scope_allows(url)) {
      throw CallRejected("not allowed to open url " + url + ": only http:, https:, mailto: and tel: addresses");
    }
    failure = opener_.open_uri(url);
  } else {
    const std::string path = bind_text_arguments(call, {"path"}).find("path")->second;
    platform::RevealTarget target;
    try {
      target = platform::reveal_target(path);
    } catch (const platform::RevealRefused& e) {
      throw CallRejected(e.what());
    }
    failure = opener_.reveal_path(target);
  }
  if (failure) {
    reply->reject(*failure);
  } else {
    reply->resolve(as_wrapped_json_text(nullptr));
  }
}

void Dispatcher::clear_web_cache(const std::shared_ptr<platform::Reply>& reply) {
  if (!window_.clear_web_cache) throw CallRejected("command clear_web_cache is not available in this host");
  window_.clear_web_cache([reply](std::optional<std::string> error) {
    if (error) {
      reply->reject(clear_cache_failed_prefix + *error);
    } else {
      reply->resolve(as_wrapped_json_text(nullptr));
    }
  });
}

void Dispatcher::choose_file(const std::string& purpose, const std::shared_ptr<platform::Reply>& reply) {
  if (!window_.choose_file) throw CallRejected("command choose_file is not available in this host");
  if (purpose.size() > max_chooser_title_bytes) {
    throw CallRejected("invalid args `purpose` for command `choose_file`: longer than " +
                       std::to_string(max_chooser_title_bytes) + " bytes");
  }
  if (choosing_file_) {
    reply->reject(std::string(choose_file_failed_prefix) + "已有一个文件选择窗口打开");
    return;
  }
  choosing_file_ = true;
  const platform::FileChooserRequest request{
      purpose.empty() ? plain_chooser_title : purpose, "JSON", {"*.json", "*.JSON"}, {"application/json"}};
  window_.choose_file(request, [this, alive = std::weak_ptr<bool>(alive_), reply](platform::FileChoice choice) {
    if (alive.expired()) return;
    choosing_file_ = false;
    if (choice.error) {
      reply->reject(choose_file_failed_prefix + *choice.error);
    } else if (!choice.path) {
      reply->resolve(as_wrapped_json_text(nullptr));
    } else {
      read_chosen_file(*choice.path, reply);
    }
  });
}

// Off the UI thread: the file may sit on a slow disk or a network share.
void Dispatcher::read_chosen_file(const std::string& path, const std::shared_ptr<platform::Reply>& reply) {
  const bool queued = workers_.submit("choose_file", [path, reply] {
    answer(*reply, [&] { return commands::picked_file_object(platform::read_picked_file(path)); });
  });
  if (!queued) reply->reject(std::string(choose_file_failed_prefix) + "the host is closing");
}

}  // namespace zeq::bridge
