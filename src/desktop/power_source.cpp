/*
 * Asks UPower over D-Bus for one property and turns the answer into a PowerState. The state starts
 * out unknown and is filled only after the connection, the call and the type check have succeeded,
 * so a failure at any of these steps gives the same unknown answer.
 */
#include "desktop/power_source.h"

#include <gio/gio.h>

namespace zeq::desktop {

namespace {

constexpr int ask_timeout_ms = 2000;

GDBusConnection* connect(const std::string& bus_address) {
  if (bus_address.empty()) return g_bus_get_sync(G_BUS_TYPE_SYSTEM, nullptr, nullptr);
  // The message-bus flag makes GLib register with the bus at this address, which calls to a named
  // service need.
  return g_dbus_connection_new_for_address_sync(
      bus_address.c_str(),
      static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                        G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
      nullptr, nullptr, nullptr);
}

}  // namespace

PowerState read_power_state(const std::string& bus_address) {
  PowerState state;
  GDBusConnection* bus = connect(bus_address);
  if (!bus) return state;
  GVariant* reply = g_dbus_connection_call_sync(
      bus, "org.freedesktop.UPower", "/org/freedesktop/UPower", "org.freedesktop.DBus.Properties", "Get",
      g_variant_new("(ss)", "org.freedesktop.UPower", "OnBattery"), G_VARIANT_TYPE("(v)"), G_DBUS_CALL_FLAGS_NONE,
      ask_timeout_ms, nullptr, nullptr);
  if (reply) {
    GVariant* value = nullptr;
    // The "v" format hands out a new reference, so value is released separately from the reply.
    g_variant_get(reply, "(v)", &value);
    if (value && g_variant_is_of_type(value, G_VARIANT_TYPE_BOOLEAN)) {
      state.on_battery = g_variant_get_boolean(value) != FALSE;
      state.known = true;
    }
    if (value) g_variant_unref(value);
    g_variant_unref(reply);
  }
  g_object_unref(bus);
  return state;
}

}  // namespace zeq::desktop
