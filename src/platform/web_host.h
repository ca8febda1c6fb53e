// The small interface between the platform-neutral core and a platform backend.
// A backend creates the window from its record, serves the app scheme, injects
// init scripts, carries page messages with replies, opens addresses with the
// system's default application and runs the loop. The Linux backend lives in
// gtk_webkit/; another platform adds a folder of its own and its own
// create_web_host().
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "desktop/reveal_target.h"

namespace zeq::platform {

struct Identity {
  std::string product_name;
  std::string version;
  std::string identifier;  // also names the profile directory
  std::string company;
};

struct WindowRecord {
  std::string label;
  std::string title;
  std::string start_page;  // path inside the app origin, e.g. "index.html"
  int width = 0;           // inner size in logical pixels
  int height = 0;
  bool resizable = true;
  bool closable = true;
  bool decorations = true;
  bool visible = true;
  bool focus = true;
  bool fullscreen = false;
  bool maximized = false;
  bool minimized = false;  // shown iconified at start
  bool always_on_top = false;
  bool skip_taskbar = false;
};

// One file answered on the app origin.
struct ServedFile {
  std::string body;
  std::string content_type;
};
using FileSource = std::function<std::optional<ServedFile>(std::string_view path)>;

// The answer to one page message. Exactly one of resolve/reject takes effect;
// either may be called from any thread: the backend hands the answer to the
// page on its UI thread, in the order the answers were given.
class Reply {
 public:
  virtual ~Reply() = default;
  virtual void resolve(std::string json_value) = 0;
  virtual void reject(std::string message) = 0;
};

// A message posted by page script in the window labelled `window_label`;
// `message_json` is the posted value as JSON text.
using MessageHandler =
    std::function<void(const std::string& window_label, std::string message_json, std::shared_ptr<Reply> reply)>;

// Asked when page script opens a new window (window.open or a target link the
// page did not handle). The backend never creates a second window itself.
using NewWindowHandler = std::function<void(const std::string& uri)>;

// Asked when page script or a link would take the window away from the app
// origin to `uri`. The backend has refused the navigation already: the page
// stays; the handler may offer the address to the system instead.
using NavigationHandler = std::function<void(const std::string& uri)>;

// A file the user is asked to pick, for reading: one existing file, offered
// through one filter.
struct FileChooserRequest {
  std::string title;
  std::string filter_name;
  std::vector<std::string> patterns;  // e.g. "*.json"
  std::vector<std::string> mime_types;
};

// The chooser's outcome: the picked path, or neither field when the user
// cancelled; `error` when no chooser could be shown.
struct FileChoice {
  std::optional<std::string> path;
  std::optional<std::string> error;
};
using FileChosen = std::function<void(FileChoice choice)>;

// Told when an operation of the window has finished: an error text, or nothing.
using Finished = std::function<void(std::optional<std::string> error)>;

struct AppIcon {
  std::string png;  // one PNG image
};

struct HostConfig {
  Identity identity;
  WindowRecord window;
  FileSource files;
  std::vector<AppIcon> icons;
  // Lets a WebDriver session drive the window (tests only).
  bool automation = false;
  // Writes the page's console messages to standard error.
  bool console_messages = false;
};

class WebHost {
 public:
  virtual ~WebHost() = default;

  // Scripts run in every page before the page's own scripts, in the order added.
  virtual void add_init_script(std::string source) = 0;
  virtual void set_message_handler(MessageHandler handler) = 0;
  virtual void set_new_window_handler(NewWindowHandler handler) = 0;
  virtual void set_navigation_handler(NavigationHandler handler) = 0;

  // Opens `uri` with the system's default application. Returns an error text,
  // or nothing on success. Called on the UI thread.
  virtual std::optional<std::string> open_with_default_app(const std::string& uri) = 0;
  // Shows the target's item selected in the system's file manager, without
  // waiting for it. Where no file manager answers, opens the target's folder,
  // and only if it is a folder when it is opened. Called on the UI thread.
  virtual std::optional<std::string> reveal_in_file_manager(const desktop::RevealTarget& target) = 0;

  // Clears the web view's HTTP caches, on disk and in memory, and nothing
  // else: local storage and cookies stay. Called on the UI thread; `done` is
  // called later on the UI thread.
  virtual void clear_web_cache(Finished done) = 0;
  // Shows a modal chooser on the main window. Called on the UI thread; `done`
  // is called once, later, on the UI thread.
  virtual void choose_file(const FileChooserRequest& request, FileChosen done) = 0;

  // Creates the window and runs the event loop until the last window closes.
  // Returns the exit status; throws std::runtime_error when the window or the
  // web view cannot be created.
  virtual int run(const HostConfig& config) = 0;
};

std::unique_ptr<WebHost> create_web_host();

}  // namespace zeq::platform
