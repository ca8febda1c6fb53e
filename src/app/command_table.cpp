/*
 * Binds command names to the code that does their work and answers the page. Entries with `run`
 * return their value, while `run_on_ui` and `start` entries receive the Reply and may settle it
 * after they return. HostCommands holds what must last between calls: the window's operations, the
 * chooser flag and the task desk. install_commands wraps the host's operations and passes them to
 * program_commands, whose maker builds a HostCommands and its table around the worker pool it is
 * given.
 */
#include "app/command_table.h"

#include <optional>

#include "bridge/bridge.h"
#include "commands/commands.h"
#include "commands/desktop_commands.h"
#include "commands/task_commands.h"
#include "desktop/picked_file.h"
#include "desktop/power_source.h"

namespace zeq::app {

namespace {

using bridge::BoundCall;
using bridge::CallRejected;
using bridge::as_wrapped_json_text;

constexpr const char* clear_cache_failed_prefix = "清除缓存失败: ";
constexpr const char* choose_file_failed_prefix = "选择文件失败: ";
constexpr const char* plain_chooser_title = "选择文件";
// A title, not a text to store: a chooser's title bar shows far less.
constexpr std::size_t max_chooser_title_bytes = 200;

// The commands that keep state between calls or answer later. UI thread only,
// except what the worker pool's jobs are handed.
class HostCommands : public std::enable_shared_from_this<HostCommands> {
 public:
  // `needs` has been moved from by the time tasks_ is built, so the worker command is read from
  // needs_. This relies on needs_ being declared before tasks_, since members are initialised in
  // that order.
  HostCommands(CommandNeeds needs, bridge::WorkerPool& background)
      : needs_(std::move(needs)), background_(background), tasks_(needs_.worker_command) {}

  bridge::CommandTable table();

 private:
  void clear_web_cache(const std::shared_ptr<platform::Reply>& reply);
  void choose_file(const std::string& purpose, const std::shared_ptr<platform::Reply>& reply);
  void read_chosen_file(const std::string& path, const std::shared_ptr<platform::Reply>& reply);
  void start_task(const nlohmann::json& arguments, const std::shared_ptr<platform::Reply>& reply);

  CommandNeeds needs_;
  // The dispatcher's threads; they stop before the dispatcher lets go of this.
  bridge::WorkerPool& background_;
  // True from the opening of a chooser until its answer arrives. It has no lock, so worker jobs
  // must not touch it.
  bool choosing_file_ = false;
  commands::TaskDesk tasks_;
};

bridge::CommandTable HostCommands::table() {
  // The bodies for worker threads hold only what they read; those on the UI
  // thread hold this object, which the dispatcher keeps until it goes.
  auto api = needs_.api;
  auto facts = needs_.facts;
  auto places = needs_.places;
  // Works only once a shared_ptr owns this object, so table() cannot be called from the
  // constructor. The entries own the object but it does not store the table, which avoids an
  // ownership cycle.
  auto self = shared_from_this();
  bridge::CommandTable table;
  table["login"] = {.texts = {"email", "password"}, .run = [api](const BoundCall& args) {
                      return commands::login(*api, args.text("email"), args.text("password"));
                    }};
  table["register_node"] = {.texts = {"username"}, .run = [api, facts](const BoundCall& args) {
                              return commands::register_node(*api, *facts, args.text("username"));
                            }};
  table["get_system_info"] = {.run = [facts](const BoundCall&) { return commands::get_system_info(*facts); }};
  table["set_autostart"] = {.flags = {"enabled"}, .run = [places](const BoundCall& args) {
                              return commands::set_autostart(places, args.flag("enabled"));
                            }};
  table["set_start_minimized"] = {.flags = {"enabled"}, .run = [places](const BoundCall& args) {
                                    return commands::set_start_minimized(places, args.flag("enabled"));
                                  }};
  table["get_storage_info"] = {.run = [places](const BoundCall&) { return commands::get_storage_info(places); }};
  table["clear_web_cache"] = {.run_on_ui = [self](const BoundCall&, const std::shared_ptr<platform::Reply>& reply) {
                                self->clear_web_cache(reply);
                              }};
  table["choose_file"] = {.texts = {"purpose"},
                          .run_on_ui = [self](const BoundCall& args, const std::shared_ptr<platform::Reply>& reply) {
                            self->choose_file(args.text("purpose"), reply);
                          }};
  // Takes the raw JSON rather than bound texts and flags; read_task_call does the checking in
  // start_task.
  table["run_task"] = {.start = [self](const nlohmann::json& arguments, const std::shared_ptr<platform::Reply>& reply) {
    self->start_task(arguments, reply);
  }};
  table["cancel_task"] = {.texts = {"taskId"},
                          .run_on_ui = [self](const BoundCall& args, const std::shared_ptr<platform::Reply>& reply) {
                            self->tasks_.cancel(args.text("taskId"));
                            // Answers the cancel call alone. The run_task call has its own reply,
                            // settled through the callback given to tasks_.start.
                            reply->resolve(as_wrapped_json_text(nullptr));
                          }};
  table["get_power_state"] = {.run = [](const BoundCall&) {
    const desktop::PowerState power = desktop::read_power_state();
    return nlohmann::json{{"onBattery", power.on_battery}, {"known", power.known}};
  }};
  return table;
}

void HostCommands::start_task(const nlohmann::json& arguments, const std::shared_ptr<platform::Reply>& reply) {
  commands::TaskCall call;
  try {
    call = commands::read_task_call(arguments);
  } catch (const std::invalid_argument& e) {
    // Only invalid_argument becomes a rejected call; other exceptions pass through unchanged.
    // Nothing has been started at this point.
    throw CallRejected(e.what());
  }
  tasks_.start(std::move(call), [reply](commands::TaskDesk::Answer answer) {
    if (answer.reply) {
      reply->resolve(as_wrapped_json_text(*answer.reply));
    } else {
      reply->reject(answer.error);
    }
  });
}

void HostCommands::clear_web_cache(const std::shared_ptr<platform::Reply>& reply) {
  // The window operations are empty unless the maker of CommandNeeds sets them, and calling an
  // empty std::function would throw bad_function_call instead of this text.
  if (!needs_.window.clear_web_cache) throw CallRejected("command clear_web_cache is not available in this host");
  // The callback holds only the reply, so it does not depend on this object still being there when
  // the answer comes.
  needs_.window.clear_web_cache([reply](std::optional<std::string> error) {
    if (error) {
      reply->reject(clear_cache_failed_prefix + *error);
    } else {
      reply->resolve(as_wrapped_json_text(nullptr));
    }
  });
}

void HostCommands::choose_file(const std::string& purpose, const std::shared_ptr<platform::Reply>& reply) {
  if (!needs_.window.choose_file) throw CallRejected("command choose_file is not available in this host");
  // Counts bytes, not characters: 66 Chinese characters at three UTF-8 bytes each make 198 and
  // pass, while 67 make 201 and are refused.
  if (purpose.size() > max_chooser_title_bytes) {
    throw CallRejected("invalid args `purpose` for command `choose_file`: longer than " +
                       std::to_string(max_chooser_title_bytes) + " bytes");
  }
  // The flag stays as it is on this path, because it belongs to the chooser already open, whose
  // callback will clear it.
  if (choosing_file_) {
    reply->reject(std::string(choose_file_failed_prefix) + "已有一个文件选择窗口打开");
    return;
  }
  // Set before the call, since the callback clears it. Set afterwards, an answer given during the
  // call would leave it true and block later choosers.
  choosing_file_ = true;
  const platform::FileChooserRequest request{
      purpose.empty() ? plain_chooser_title : purpose, "JSON", {"*.json", "*.JSON"}, {"application/json"}};
  // The chooser answers later, perhaps after the dispatcher has gone: the
  // callback holds this object weakly and looks first.
  needs_.window.choose_file(request, [weak = weak_from_this(), reply](platform::FileChoice choice) {
    const auto self = weak.lock();
    if (!self) return;
    // Cleared before the choice is looked at, so an error, a cancel and a pick all free the
    // chooser. A new one may therefore open while the picked file is still being read.
    self->choosing_file_ = false;
    if (choice.error) {
      reply->reject(choose_file_failed_prefix + *choice.error);
    } else if (!choice.path) {
      reply->resolve(as_wrapped_json_text(nullptr));
    } else {
      self->read_chosen_file(*choice.path, reply);
    }
  });
}

// Off the UI thread: the file may sit on a slow disk or a network share.
void HostCommands::read_chosen_file(const std::string& path, const std::shared_ptr<platform::Reply>& reply) {
  // The job outlives this call, so it holds copies of the path and the reply, and nothing of this
  // object.
  const bool queued = background_.submit("choose_file", [path, reply] {
    bridge::answer(*reply, [&] { return commands::picked_file_object(desktop::read_picked_file(path)); });
  });
  // A job that was not queued will never answer, so the reply has to be settled here.
  if (!queued) reply->reject(std::string(choose_file_failed_prefix) + "the host is closing");
}

}  // namespace

bridge::CommandsMaker program_commands(CommandNeeds needs) {
  // `needs` is copied, not moved, into HostCommands, so the maker can be called again. Tables made
  // by one maker share the same ApiClient.
  return [needs = std::move(needs)](bridge::WorkerPool& background) {
    auto commands = std::make_shared<HostCommands>(needs, background);
    // The closing step needs only the client and holds no HostCommands. Aborting cannot be undone,
    // so it also ends requests for anyone else sharing this client.
    return bridge::Commands{commands->table(), [api = needs.api] { api->abort_requests(); }};
  };
}

void install_commands(platform::WebHost& host, std::shared_ptr<api_client::ApiClient> api,
                      desktop::DesktopPlaces places) {
  // Both operations refer to `host` without owning it, so it must outlive the commands installed
  // on it.
  WindowOperations window{
      [&host](platform::Finished done) { host.clear_web_cache(std::move(done)); },
      [&host](const platform::FileChooserRequest& request, platform::FileChosen done) {
        host.choose_file(request, std::move(done));
      },
  };
  // worker_command is left at its default, the program itself in worker mode. The facts object
  // made here is shared by register_node and get_system_info.
  bridge::install(host, program_commands({.api = std::move(api),
                                          .facts = desktop::make_system_facts(),
                                          .places = std::move(places),
                                          .window = std::move(window)}));
}

}  // namespace zeq::app
