// The program's commands as page script calls them through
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
// Besides these, the bridge carries the link opener's two operations itself.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "api_client/api_client.h"
#include "bridge/dispatcher.h"
#include "desktop/desktop_places.h"
#include "desktop/system_facts.h"
#include "platform/web_host.h"

namespace zeq::app {

// The window's operations behind the settings commands; each is called on the
// UI thread and answers through its callback, later, on the UI thread.
struct WindowOperations {
  std::function<void(platform::Finished done)> clear_web_cache;
  std::function<void(const platform::FileChooserRequest& request, platform::FileChosen done)> choose_file;
};

// What the commands work with.
struct CommandNeeds {
  std::shared_ptr<api_client::ApiClient> api;
  std::shared_ptr<const desktop::SystemFacts> facts;
  // Where the settings commands write.
  desktop::DesktopPlaces places = {};
  WindowOperations window = {};
  // Starts a task worker: the program itself in its worker mode.
  std::vector<std::string> worker_command = {"/proc/self/exe", "--worker"};
};

// The table above for a dispatcher. When the dispatcher goes, requests still
// waiting for the service end, so that closing the window does not wait for
// it; the client refuses requests from then on.
bridge::CommandsMaker program_commands(CommandNeeds needs);

// The bridge on `host` with the program's commands on `api`, this machine's
// facts and the window's own operations.
void install_commands(platform::WebHost& host, std::shared_ptr<api_client::ApiClient> api,
                      desktop::DesktopPlaces places);

}  // namespace zeq::app
