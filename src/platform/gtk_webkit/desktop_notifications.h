// The page's notifications on the desktop, through the freedesktop
// notification service on the session bus.
//
// WebKit's own delivery asks the service for its capabilities once, with a
// 20 ms limit, and when that answer is late (a busy machine: this client lends
// its processor to tasks) it drops every notification until the program ends.
// Here every call waits as long as D-Bus normally does and nothing is given up
// for good.
#pragma once

#include <webkit2/webkit2.h>

#include <functional>
#include <map>
#include <string>

namespace zeq::platform {

class DesktopNotifications {
 public:
  // `icon_path` names an image file that marks every notification (empty:
  // none). `bring_forward` is called when the user clicks a notification,
  // before the page hears of the click.
  DesktopNotifications(std::string app_name, std::string icon_path, std::function<void()> bring_forward);
  ~DesktopNotifications();
  DesktopNotifications(const DesktopNotifications&) = delete;
  DesktopNotifications& operator=(const DesktopNotifications&) = delete;

  // Shows one notification of the page with its title and body; it stays
  // until the user or the service closes it, or the page withdraws it (WebKit
  // closes it then). Both are the page's plain text: a service that reads the
  // body as markup gets it escaped, so nothing in it becomes a link or a tag.
  void show(WebKitNotification* notification, const char* title, const char* body);

 private:
  struct Pending;

  GDBusConnection* bus();
  void notify(Pending* pending, bool body_is_markup);
  void sent(WebKitNotification* notification, guint32 id);
  void withdrawn(WebKitNotification* notification);
  void on_signal(const char* name, GVariant* parameters);
  WebKitNotification* take(guint32 id);
  void close_on_desktop(guint32 id);

  std::string app_name_;
  std::string icon_path_;
  std::function<void()> bring_forward_;
  GDBusConnection* bus_ = nullptr;
  bool bus_failed_ = false;
  guint subscription_ = 0;
  // Shown on the desktop, by the service's id. Each holds a reference.
  std::map<guint32, WebKitNotification*> shown_;
  // Sent, the service's id not yet known. Each holds a reference.
  std::map<WebKitNotification*, Pending*> sending_;
};

}  // namespace zeq::platform
