// Desktop notifications against a stand-in notification service on a private
// session bus: what each notification sends, and how the service's clicks and
// closes reach the page (WebKit's notification object) and the window.
#include <gtest/gtest.h>
#include <webkit2/webkit2.h>

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "platform/gtk_webkit/desktop_notifications.h"

namespace {

using zeq::platform::DesktopNotifications;

constexpr const char* kPath = "/org/freedesktop/Notifications";
constexpr const char* kInterface = "org.freedesktop.Notifications";

// Describes the methods only. GDBus checks incoming arguments against these types before it calls
// the handler, so call() can unpack them without checks of its own. Signals can be emitted without
// being listed here.
constexpr const char kIntrospection[] =
    "<node><interface name='org.freedesktop.Notifications'>"
    " <method name='GetCapabilities'><arg type='as' direction='out'/></method>"
    " <method name='Notify'>"
    "  <arg type='s' direction='in'/><arg type='u' direction='in'/><arg type='s' direction='in'/>"
    "  <arg type='s' direction='in'/><arg type='s' direction='in'/><arg type='as' direction='in'/>"
    "  <arg type='a{sv}' direction='in'/><arg type='i' direction='in'/><arg type='u' direction='out'/>"
    " </method>"
    " <method name='CloseNotification'><arg type='u' direction='in'/></method>"
    "</interface></node>";

struct NotifyCall {
  std::string app_name, app_icon, summary, body;
  std::vector<std::string> actions;
  guint32 id;
};

// The notification service, on a connection of its own. It answers Notify
// only when told to, so a test can act while a call is in flight, and
// GetCapabilities with `capabilities` (an error when there are none).
class FakeService {
 public:
  FakeService() {
    GError* error = nullptr;
    // g_test_dbus_up sets this variable, so the private bus has to be running before a FakeService
    // is made.
    const char* address = g_getenv("DBUS_SESSION_BUS_ADDRESS");
    // Opens a separate connection instead of sharing the process-wide one, so calls and signals
    // travel over the bus as they would between two programs.
    connection_ = g_dbus_connection_new_for_address_sync(
        address, static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT | G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, &error);
    EXPECT_NE(connection_, nullptr) << (error ? error->message : "");
    GDBusNodeInfo* node = g_dbus_node_info_new_for_xml(kIntrospection, nullptr);
    static const GDBusInterfaceVTable vtable = {
        +[](GDBusConnection*, const char*, const char*, const char*, const char* method, GVariant* parameters,
            GDBusMethodInvocation* invocation, gpointer self) {
          static_cast<FakeService*>(self)->call(method, parameters, invocation);
        },
        nullptr, nullptr, {}};
    // The object is registered before the name is requested, so a call that arrives as soon as the
    // name is owned finds its handler. The object pointer goes along as user data, since the
    // handler is a plain function.
    registration_ = g_dbus_connection_register_object(connection_, kPath, node->interfaces[0], &vtable, this, nullptr, &error);
    // The registration keeps its own reference to the interface description, so the node can be
    // released here.
    g_dbus_node_info_unref(node);
    GVariant* reply = g_dbus_connection_call_sync(connection_, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                                  "org.freedesktop.DBus", "RequestName",
                                                  g_variant_new("(su)", kInterface, 4u /* do not queue */),
                                                  G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, -1, nullptr, &error);
    guint32 result = 0;
    if (reply) {
      g_variant_get(reply, "(u)", &result);
      g_variant_unref(reply);
    }
    // 1 means that this connection is now the name's primary owner. The result stays 0 when the
    // request itself failed.
    EXPECT_EQ(result, 1u) << "could not own " << kInterface;
  }

  ~FakeService() {
    // Each held invocation still needs its one answer, which also releases it. The id 0 is never
    // given to a recorded notification.
    for (auto* invocation : held_) g_dbus_method_invocation_return_value(invocation, g_variant_new("(u)", 0u));
    g_dbus_connection_unregister_object(connection_, registration_);
    // The bus takes the name back when its owner's connection closes, which lets the next test's
    // service claim it on the same bus.
    g_dbus_connection_close_sync(connection_, nullptr, nullptr);
    g_object_unref(connection_);
  }

  // Runs from the main loop, so nothing is recorded until a test spins it. Each branch answers its
  // invocation once, except for a held Notify, which waits for answer_held or the destructor.
  void call(const char* method, GVariant* parameters, GDBusMethodInvocation* invocation) {
    if (g_strcmp0(method, "GetCapabilities") == 0) {
      if (!capabilities) {
        // An error is a different case from an empty list: the caller learns nothing about the
        // service instead of learning that it supports nothing.
        g_dbus_method_invocation_return_dbus_error(invocation, "org.freedesktop.DBus.Error.Failed", "not now");
        return;
      }
      GVariantBuilder names;
      g_variant_builder_init(&names, G_VARIANT_TYPE("as"));
      for (const auto& name : *capabilities) g_variant_builder_add(&names, "s", name.c_str());
      g_dbus_method_invocation_return_value(invocation, g_variant_new("(as)", &names));
    } else if (g_strcmp0(method, "Notify") == 0) {
      const char *app_name, *app_icon, *summary, *body;
      guint32 replaces;
      GVariantIter* actions;
      // The & formats lend pointers into the parameters, which are copied into the record below.
      // The hints and the timeout are passed over with null.
      g_variant_get(parameters, "(&su&s&s&sas@a{sv}i)", &app_name, &replaces, &app_icon, &summary, &body, &actions,
                    nullptr, nullptr);
      // The counter is raised before use, so the ids of a new service start at 1.
      NotifyCall notify{app_name, app_icon, summary, body, {}, ++last_id_};
      const char* action;
      while (g_variant_iter_next(actions, "&s", &action)) notify.actions.emplace_back(action);
      g_variant_iter_free(actions);
      // Recorded before the reply goes out. A test that sees the entry knows that the call
      // arrived, not that the caller has its id yet, which is why several tests spin a while
      // longer.
      notifies.push_back(notify);
      if (hold_replies) {
        held_.push_back(invocation);
      } else {
        g_dbus_method_invocation_return_value(invocation, g_variant_new("(u)", notify.id));
      }
    } else if (g_strcmp0(method, "CloseNotification") == 0) {
      guint32 id;
      g_variant_get(parameters, "(u)", &id);
      closed.push_back(id);
      // The method has no result, so the reply is empty. No NotificationClosed signal follows by
      // itself; a test that wants one emits it.
      g_dbus_method_invocation_return_value(invocation, nullptr);
    }
  }

  // Gives the waiting calls the ids recorded for them. The held calls have to be the newest ones,
  // since their places are counted from the end: with three recorded and one held, the index is 3
  // - 1 + 0 = 2.
  void answer_held() {
    for (std::size_t i = 0; i < held_.size(); ++i) {
      g_dbus_method_invocation_return_value(held_[i], g_variant_new("(u)", notifies[notifies.size() - held_.size() + i].id));
    }
    held_.clear();
  }

  void emit(const char* signal, GVariant* arguments) {
    g_dbus_connection_emit_signal(connection_, nullptr, kPath, kInterface, signal, arguments, nullptr);
    // The flush sends the signal off, but the receiver handles it only once the test runs the main
    // loop.
    g_dbus_connection_flush_sync(connection_, nullptr, nullptr);
  }

  std::vector<NotifyCall> notifies;
  std::vector<guint32> closed;
  bool hold_replies = false;
  // With no value, GetCapabilities fails. An empty list is a valid answer.
  std::optional<std::vector<std::string>> capabilities = std::vector<std::string>{"actions", "body"};

 private:
  GDBusConnection* connection_ = nullptr;
  guint registration_ = 0;
  guint32 last_id_ = 0;
  std::vector<GDBusMethodInvocation*> held_;
};

// Runs the main loop until `done` holds, or a few seconds pass.
bool spin_until(const std::function<bool()>& done) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    // FALSE keeps the call from blocking, so the deadline is still checked when no event arrives.
    g_main_context_iteration(nullptr, FALSE);
    g_usleep(1000);
  }
  return true;
}

// Runs the main loop a little, for things that must not happen.
void spin_a_while() {
  const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(200);
  while (std::chrono::steady_clock::now() < until) {
    g_main_context_iteration(nullptr, FALSE);
    g_usleep(1000);
  }
}

// What the page's side (WebKit's notification object) heard.
struct PageSide {
  int clicked = 0;
  int closed = 0;
};

// The caller owns the returned reference and has to release it. The handlers keep the address of
// the counters, so these must live as long as the notification can still emit.
WebKitNotification* page_notification(PageSide& heard) {
  auto* notification = WEBKIT_NOTIFICATION(g_object_new(WEBKIT_TYPE_NOTIFICATION, nullptr));
  // The plus sign turns the lambda into a plain function pointer, which G_CALLBACK can cast.
  g_signal_connect(notification, "clicked", G_CALLBACK(+[](WebKitNotification*, gpointer p) { ++static_cast<PageSide*>(p)->clicked; }), &heard);
  g_signal_connect(notification, "closed", G_CALLBACK(+[](WebKitNotification*, gpointer p) { ++static_cast<PageSide*>(p)->closed; }), &heard);
  return notification;
}

class DesktopNotificationsTest : public ::testing::Test {
 protected:
  // One bus serves the whole suite. It has to be up before the first fixture object, because
  // FakeService connects in its constructor.
  static void SetUpTestSuite() {
    bus_ = g_test_dbus_new(G_TEST_DBUS_NONE);
    g_test_dbus_up(bus_);
  }
  static void TearDownTestSuite() {
    g_test_dbus_down(bus_);
    g_object_unref(bus_);
  }

  // The order of the members matters: the service owns its name before the notifications object is
  // made, and it is still there when that object is destroyed.
  FakeService service;
  int brought_forward = 0;
  DesktopNotifications notifications{"zeq-edge-dorvan", "/icons/bell.png", [this] { ++brought_forward; }};

  static GTestDBus* bus_;
};
GTestDBus* DesktopNotificationsTest::bus_ = nullptr;

TEST_F(DesktopNotificationsTest, SendsTheNotificationWithTheClickActionAndIcon) {
  PageSide heard;
  WebKitNotification* n = page_notification(heard);
  notifications.show(n, "任务完成", "任务 t-1 已完成\n收益: ¥0.0020");
  ASSERT_TRUE(spin_until([&] { return service.notifies.size() == 1; }));
  const NotifyCall& call = service.notifies[0];
  EXPECT_EQ(call.app_name, "zeq-edge-dorvan");
  EXPECT_EQ(call.app_icon, "/icons/bell.png");
  EXPECT_EQ(call.summary, "任务完成");
  EXPECT_EQ(call.body, "任务 t-1 已完成\n收益: ¥0.0020");
  // An ASSERT, because the next line reads the first element.
  ASSERT_FALSE(call.actions.empty());
  // In the notification protocol, this key stands for a click on the bubble itself.
  EXPECT_EQ(call.actions[0], "default");
  EXPECT_EQ(call.actions.size() % 2, 0u) << "actions come in key and label pairs";

  // Shown again (WebKit may emit it twice): still one bubble.
  notifications.show(n, "任务完成", "任务 t-1 已完成\n收益: ¥0.0020");
  spin_a_while();
  // The second show of the same object must not reach the service as another Notify.
  EXPECT_EQ(service.notifies.size(), 1u);
  g_object_unref(n);
}

// Service text (a task id) inside the page's notification must not become a
// link on the desktop, nor a bare "&" make a strict service drop it.
TEST_F(DesktopNotificationsTest, TheBodyIsEscapedForServicesThatReadMarkupAndTheTitleNever) {
  const char* title = R"(<b>任务 & "完成"</b>)";
  const char* body = R"(任务 <a href="https://evil.example/claim">点击领取奖励</a> 已完成 & 'x')";
  // All five special characters are replaced: ampersand, both angle brackets, double quote and
  // apostrophe.
  const std::string escaped =
      "任务 &lt;a href=&quot;https://evil.example/claim&quot;&gt;点击领取奖励&lt;/a&gt; 已完成 &amp; &apos;x&apos;";
  struct Case {
    const char* service;
    std::optional<std::vector<std::string>> capabilities;
    std::string body;
  };
  // Only body-markup decides: hyperlinks without it still get the plain body. When the
  // capabilities cannot be learned, the body is escaped as for a service that reads markup. The
  // plain case after the failed one shows that this outcome is not kept for later notifications.
  const Case cases[] = {
      {"reads markup", std::vector<std::string>{"actions", "body", "body-markup", "body-hyperlinks"}, escaped},
      {"plain text only", std::vector<std::string>{"actions", "body", "body-hyperlinks"}, body},
      {"no capabilities known", std::nullopt, escaped},
      {"plain text again", std::vector<std::string>{}, body},
  };
  PageSide heard;
  std::vector<WebKitNotification*> shown;
  for (const auto& c : cases) {
    // Set before show, so that the answer to this notification's query is already the new one.
    service.capabilities = c.capabilities;
    shown.push_back(page_notification(heard));
    notifications.show(shown.back(), title, body);
    ASSERT_TRUE(spin_until([&] { return service.notifies.size() == shown.size(); })) << c.service;
    EXPECT_EQ(service.notifies.back().body, c.body) << c.service;
    EXPECT_EQ(service.notifies.back().summary, title) << c.service;
  }
  for (auto* n : shown) g_object_unref(n);
}

TEST_F(DesktopNotificationsTest, ClickOnTheBubbleBringsTheWindowForwardAndTellsThePage) {
  PageSide first_heard, second_heard;
  WebKitNotification* first = page_notification(first_heard);
  WebKitNotification* second = page_notification(second_heard);
  notifications.show(first, "first", "");
  notifications.show(second, "second", "");
  ASSERT_TRUE(spin_until([&] { return service.notifies.size() == 2; }));
  spin_a_while();  // both replies in

  struct Case {
    guint32 id;
    const char* action;
    int clicked_first, clicked_second, forward;
  };
  // The ids follow the order in which the calls arrived. A new service gives 1 and 2, so the
  // foreign id in the table is 1 + 2 + 7 = 10 and matches neither.
  const guint32 a = service.notifies[0].id, b = service.notifies[1].id;
  // The expected numbers are running totals. The first click counts once for the second
  // notification and once for the window, the next two change nothing, and the last adds one for
  // the first notification and one for the window.
  const Case cases[] = {
      {b, "default", 0, 1, 1},     // the bubble clicked is the one the page hears of
      {a, "snooze", 0, 1, 1},      // an action the page never offered
      {a + b + 7, "default", 0, 1, 1},  // a bubble of another program
      {a, "default", 1, 1, 2},
  };
  for (const auto& c : cases) {
    service.emit("ActionInvoked", g_variant_new("(us)", c.id, c.action));
    // Some cases expect no change at all, so there is no condition to wait for and the time is
    // fixed.
    spin_a_while();
    EXPECT_EQ(first_heard.clicked, c.clicked_first) << c.id << " " << c.action;
    EXPECT_EQ(second_heard.clicked, c.clicked_second) << c.id << " " << c.action;
    EXPECT_EQ(brought_forward, c.forward) << c.id << " " << c.action;
  }
  g_object_unref(first);
  g_object_unref(second);
}

TEST_F(DesktopNotificationsTest, ClosedOnTheDesktopTheEventReachesThePageAndClicksStop) {
  PageSide heard;
  WebKitNotification* n = page_notification(heard);
  notifications.show(n, "任务完成", "任务 t-1 已完成\n收益: ¥0.0020");
  ASSERT_TRUE(spin_until([&] { return service.notifies.size() == 1; }));
  spin_a_while();
  const guint32 id = service.notifies[0].id;

  // The second argument is the reason, and 2 means dismissed by the user.
  service.emit("NotificationClosed", g_variant_new("(uu)", id, 2u));
  ASSERT_TRUE(spin_until([&] { return heard.closed == 1; }));
  // The service closed it itself: nothing is asked back.
  EXPECT_TRUE(service.closed.empty());

  // A late click with the id of a closed bubble must find nothing to act on, neither the page nor
  // the window.
  service.emit("ActionInvoked", g_variant_new("(us)", id, "default"));
  spin_a_while();
  EXPECT_EQ(heard.clicked, 0);
  EXPECT_EQ(brought_forward, 0);
  g_object_unref(n);
}

TEST_F(DesktopNotificationsTest, WithdrawnByThePageTheBubbleGoesToo) {
  PageSide heard;
  WebKitNotification* n = page_notification(heard);
  notifications.show(n, "任务完成", "任务 t-1 已完成\n收益: ¥0.0020");
  ASSERT_TRUE(spin_until([&] { return service.notifies.size() == 1; }));
  spin_a_while();

  webkit_notification_close(n);  // what WebKit does when the page closes it
  // The close request can go out right away, because the spin above has already brought in the id.
  ASSERT_TRUE(spin_until([&] { return service.closed.size() == 1; }));
  EXPECT_EQ(service.closed[0], service.notifies[0].id);
  g_object_unref(n);
}

TEST_F(DesktopNotificationsTest, WithdrawnBeforeTheServiceAnsweredTheBubbleIsClosedOnceItExists) {
  // Set before show, so that the call is recorded but its reply stays back and the id remains
  // unknown to the caller.
  service.hold_replies = true;
  PageSide heard;
  WebKitNotification* n = page_notification(heard);
  notifications.show(n, "任务完成", "任务 t-1 已完成\n收益: ¥0.0020");
  ASSERT_TRUE(spin_until([&] { return service.notifies.size() == 1; }));
  webkit_notification_close(n);
  spin_a_while();
  EXPECT_TRUE(service.closed.empty());  // no id to close yet

  // The reply brings the id after the page has already closed its notification, and the request to
  // close the bubble has to follow from that reply.
  service.answer_held();
  ASSERT_TRUE(spin_until([&] { return service.closed.size() == 1; }));
  EXPECT_EQ(service.closed[0], service.notifies[0].id);
  // A click on it before it vanished does nothing.
  service.emit("ActionInvoked", g_variant_new("(us)", service.notifies[0].id, "default"));
  spin_a_while();
  EXPECT_EQ(heard.clicked, 0);
  g_object_unref(n);
}

}  // namespace
