#include "platform/gtk_webkit/desktop_notifications.h"

#include <cstdio>
#include <memory>
#include <utility>

namespace zeq::platform {
namespace {

constexpr const char* service_name = "org.freedesktop.Notifications";
constexpr const char* service_path = "/org/freedesktop/Notifications";
constexpr const char* service_interface = "org.freedesktop.Notifications";
// The action a click on the bubble itself invokes.
constexpr const char* click_action = "default";
// Advertised by services that read the body as markup (links, images, tags).
constexpr const char* body_markup_capability = "body-markup";

// Whether the service's capabilities name body markup. Without an answer the
// service may well read markup: the body is then escaped, as for one that does.
bool reads_body_markup(GVariant* capabilities) {
  if (!capabilities) return true;
  GVariantIter* names = nullptr;
  g_variant_get(capabilities, "(as)", &names);
  bool found = false;
  const char* name = nullptr;
  while (!found && g_variant_iter_next(names, "&s", &name)) found = g_strcmp0(name, body_markup_capability) == 0;
  g_variant_iter_free(names);
  return found;
}

// The page's text as a markup body: service text (a task id, an error) must
// not become a link or a tag on the desktop, and a bare "&" makes strict
// services refuse the whole notification. GLib's escaping is the one the
// services' markup readers (GMarkup, Pango) undo; it writes control
// characters as references too.
std::string escaped_for_markup(const std::string& text) {
  char* escaped = g_markup_escape_text(text.c_str(), static_cast<gssize>(text.size()));
  std::string out(escaped);
  g_free(escaped);
  return out;
}

// D-Bus refuses a message whose text is not UTF-8.
std::string valid_utf8(const char* text) {
  if (!text) return "";
  char* mended = g_utf8_make_valid(text, -1);
  std::string out(mended);
  g_free(mended);
  return out;
}

}  // namespace

// One notification on its way to the service: its capabilities are asked
// first, then Notify is called. The page may withdraw the notification, or the
// program end, before the service answers either.
struct DesktopNotifications::Pending {
  DesktopNotifications* owner;
  WebKitNotification* notification;  // a reference of its own
  std::string title;
  std::string body;
  bool withdrawn = false;
};

DesktopNotifications::DesktopNotifications(std::string app_name, std::string icon_path, std::function<void()> bring_forward)
    : app_name_(std::move(app_name)), icon_path_(std::move(icon_path)), bring_forward_(std::move(bring_forward)) {}

DesktopNotifications::~DesktopNotifications() {
  for (auto& [notification, pending] : sending_) {
    pending->owner = nullptr;
    g_signal_handlers_disconnect_by_data(notification, this);
  }
  for (auto& [id, notification] : shown_) {
    g_signal_handlers_disconnect_by_data(notification, this);
    g_object_unref(notification);
  }
  if (bus_) {
    if (subscription_) g_dbus_connection_signal_unsubscribe(bus_, subscription_);
    g_object_unref(bus_);
  }
}

GDBusConnection* DesktopNotifications::bus() {
  if (bus_ || bus_failed_) return bus_;
  GError* error = nullptr;
  bus_ = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
  if (!bus_) {
    std::fprintf(stderr, "desktop notifications are off: no session bus: %s\n", error ? error->message : "unknown error");
    g_clear_error(&error);
    bus_failed_ = true;
    return nullptr;
  }
  subscription_ = g_dbus_connection_signal_subscribe(
      bus_, service_name, service_interface, nullptr, service_path, nullptr, G_DBUS_SIGNAL_FLAGS_NONE,
      +[](GDBusConnection*, const char*, const char*, const char*, const char* name, GVariant* parameters, gpointer self) {
        static_cast<DesktopNotifications*>(self)->on_signal(name, parameters);
      },
      this, nullptr);
  return bus_;
}

void DesktopNotifications::show(WebKitNotification* notification, const char* title, const char* body) {
  GDBusConnection* connection = bus();
  if (!connection || sending_.count(notification)) return;
  for (const auto& [id, shown] : shown_) {
    if (shown == notification) return;
  }

  g_signal_connect(notification, "closed", G_CALLBACK(+[](WebKitNotification* n, gpointer self) {
                     static_cast<DesktopNotifications*>(self)->withdrawn(n);
                   }),
                   this);
  auto* pending = new Pending{this, WEBKIT_NOTIFICATION(g_object_ref(notification)), valid_utf8(title), valid_utf8(body)};
  sending_[notification] = pending;
  // Asked for each notification: another service may have taken the name
  // since the last one, and it reads the body its own way.
  g_dbus_connection_call(
      connection, service_name, service_path, service_interface, "GetCapabilities", nullptr, G_VARIANT_TYPE("(as)"),
      G_DBUS_CALL_FLAGS_NONE, -1, nullptr,
      +[](GObject* source, GAsyncResult* result, gpointer data) {
        auto* pending = static_cast<Pending*>(data);
        GError* error = nullptr;
        GVariant* capabilities = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, &error);
        g_clear_error(&error);
        const bool markup = reads_body_markup(capabilities);
        if (capabilities) g_variant_unref(capabilities);
        if (!pending->owner || pending->withdrawn) {
          g_object_unref(pending->notification);
          delete pending;
          return;
        }
        pending->owner->notify(pending, markup);
      },
      pending);
}

// The summary goes as it is: services read it as plain text, never as markup.
void DesktopNotifications::notify(Pending* pending, bool body_is_markup) {
  const std::string body = body_is_markup ? escaped_for_markup(pending->body) : pending->body;
  GVariantBuilder actions;
  g_variant_builder_init(&actions, G_VARIANT_TYPE("as"));
  g_variant_builder_add(&actions, "s", click_action);
  g_variant_builder_add(&actions, "s", "打开");
  GVariantBuilder hints;
  g_variant_builder_init(&hints, G_VARIANT_TYPE("a{sv}"));

  g_dbus_connection_call(
      bus_, service_name, service_path, service_interface, "Notify",
      g_variant_new("(susssasa{sv}i)", app_name_.c_str(), 0u, icon_path_.c_str(), pending->title.c_str(), body.c_str(),
                    &actions, &hints, -1),
      G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, -1, nullptr,
      +[](GObject* source, GAsyncResult* result, gpointer data) {
        std::unique_ptr<Pending> pending(static_cast<Pending*>(data));
        GError* error = nullptr;
        GVariant* reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, &error);
        guint32 id = 0;
        if (reply) {
          g_variant_get(reply, "(u)", &id);
          g_variant_unref(reply);
        } else {
          std::fprintf(stderr, "a desktop notification was not shown: %s\n", error ? error->message : "unknown error");
          g_clear_error(&error);
        }
        if (pending->owner && !pending->withdrawn) {
          pending->owner->sending_.erase(pending->notification);
          if (reply) {
            pending->owner->sent(pending->notification, id);
            return;  // the reference now belongs to shown_
          }
          g_signal_handlers_disconnect_by_data(pending->notification, pending->owner);
        } else if (pending->owner && reply) {
          pending->owner->close_on_desktop(id);
        }
        g_object_unref(pending->notification);
      },
      pending);
}

void DesktopNotifications::sent(WebKitNotification* notification, guint32 id) {
  // A service that hands out an id still in use has replaced that bubble.
  if (WebKitNotification* replaced = take(id)) {
    g_signal_handlers_disconnect_by_data(replaced, this);
    g_object_unref(replaced);
  }
  shown_[id] = notification;
}

// WebKit closes a notification the page withdraws, replaces by one of the
// same tag, or leaves behind on navigation; the bubble goes with it.
void DesktopNotifications::withdrawn(WebKitNotification* notification) {
  g_signal_handlers_disconnect_by_data(notification, this);
  if (auto it = sending_.find(notification); it != sending_.end()) {
    it->second->withdrawn = true;
    sending_.erase(it);
    return;
  }
  for (auto it = shown_.begin(); it != shown_.end(); ++it) {
    if (it->second != notification) continue;
    const guint32 id = it->first;
    shown_.erase(it);
    close_on_desktop(id);
    g_object_unref(notification);
    return;
  }
}

void DesktopNotifications::on_signal(const char* name, GVariant* parameters) {
  if (g_strcmp0(name, "ActionInvoked") == 0 && g_variant_is_of_type(parameters, G_VARIANT_TYPE("(us)"))) {
    guint32 id = 0;
    const char* action = nullptr;
    g_variant_get(parameters, "(u&s)", &id, &action);
    auto it = shown_.find(id);
    if (it == shown_.end() || g_strcmp0(action, click_action) != 0) return;
    if (bring_forward_) bring_forward_();
    // WebKit hands the click to the page, whose handler runs its action.
    webkit_notification_clicked(it->second);
  } else if (g_strcmp0(name, "NotificationClosed") == 0 && g_variant_is_of_type(parameters, G_VARIANT_TYPE("(uu)"))) {
    guint32 id = 0, reason = 0;
    g_variant_get(parameters, "(uu)", &id, &reason);
    if (WebKitNotification* notification = take(id)) {
      g_signal_handlers_disconnect_by_data(notification, this);
      webkit_notification_close(notification);  // the page hears that it closed
      g_object_unref(notification);
    }
  }
}

WebKitNotification* DesktopNotifications::take(guint32 id) {
  auto it = shown_.find(id);
  if (it == shown_.end()) return nullptr;
  WebKitNotification* notification = it->second;
  shown_.erase(it);
  return notification;
}

void DesktopNotifications::close_on_desktop(guint32 id) {
  if (!bus_) return;
  g_dbus_connection_call(bus_, service_name, service_path, service_interface, "CloseNotification",
                         g_variant_new("(u)", id), nullptr, G_DBUS_CALL_FLAGS_NONE, -1, nullptr, nullptr, nullptr);
}

}  // namespace zeq::platform
