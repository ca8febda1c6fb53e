/* A stand-in desktop notification daemon for the end-to-end tests.
 *
 * Owns org.freedesktop.Notifications on the session bus it is given
 * (DBUS_SESSION_BUS_ADDRESS) and writes one JSON line per event to stdout:
 *   {"event":"ready"}                     the name is ours
 *   {"event":"notify","id":N,...}         a Notify call, with its arguments
 *   {"event":"close","id":N}              a CloseNotification call
 *   {"event":"sent","signal":"...","id":N} a signal from a command went out
 *   {"event":"capabilities","names":[...]} GetCapabilities answers these from now on
 * Commands, one a line on stdin:
 *   action ID KEY     emits ActionInvoked(ID, KEY), as a click on the bubble does
 *   closed ID REASON  emits NotificationClosed(ID, REASON)
 *   capabilities [NAME...]  what GetCapabilities answers ("actions body" at
 *                     first: a daemon that shows the body as plain text)
 * It ends when stdin closes or the bus goes away. */
#include <gio/gio.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

/* Parsed in main() and registered with the object. GDBus checks the arguments of incoming calls
   against these signatures, so on_method_call can unpack them without testing their types; a
   signature changed here must be changed in the matching format strings too. */
static const char introspection[] =
    "<node>"
    " <interface name='org.freedesktop.Notifications'>"
    "  <method name='GetCapabilities'><arg type='as' direction='out'/></method>"
    "  <method name='Notify'>"
    "   <arg type='s' direction='in'/><arg type='u' direction='in'/><arg type='s' direction='in'/>"
    "   <arg type='s' direction='in'/><arg type='s' direction='in'/><arg type='as' direction='in'/>"
    "   <arg type='a{sv}' direction='in'/><arg type='i' direction='in'/>"
    "   <arg type='u' direction='out'/>"
    "  </method>"
    "  <method name='CloseNotification'><arg type='u' direction='in'/></method>"
    "  <method name='GetServerInformation'>"
    "   <arg type='s' direction='out'/><arg type='s' direction='out'/>"
    "   <arg type='s' direction='out'/><arg type='s' direction='out'/>"
    "  </method>"
    "  <signal name='NotificationClosed'><arg type='u'/><arg type='u'/></signal>"
    "  <signal name='ActionInvoked'><arg type='u'/><arg type='s'/></signal>"
    " </interface>"
    "</node>";

static const char object_path[] = "/org/freedesktop/Notifications";
/* Serves both as the interface of the emitted signals and as the bus name requested in main(). */
static const char interface_name[] = "org.freedesktop.Notifications";

/* The callbacks that use this state are dispatched by the main loop on one thread, so it needs no
   lock. */
static GMainLoop *loop;
static GDBusConnection *bus;
/* The id most recently made up for a Notify call; the first one is 1, since 0 in a call means that
   nothing is replaced. */
static guint32 last_id;
/* A NULL-terminated vector owned here. It is set before the object is registered, and freed and
   replaced by set_capabilities(). */
static char **capabilities;

/* Text from the bus is UTF-8 (D-Bus guarantees it); only JSON's own
 * specials and control characters need escaping. */
static void append_json_string(GString *out, const char *text) {
  g_string_append_c(out, '"');
  /* Read as unsigned, so that the bytes of multi-byte UTF-8 characters (0x80 and up) do not turn
     negative and fall into the control character case. */
  for (const unsigned char *p = (const unsigned char *)text; *p; ++p) {
    if (*p == '"' || *p == '\\') {
      g_string_append_c(out, '\\');
      g_string_append_c(out, (char)*p);
    } else if (*p < 0x20) {
      g_string_append_printf(out, "\\u%04x", *p);
    } else {
      g_string_append_c(out, (char)*p);
    }
  }
  g_string_append_c(out, '"');
}

/* Takes over `line` and frees it. The flush matters because stdout is fully buffered when it is a
   pipe, and a test waiting for the event would otherwise not see it. */
static void emit_line(GString *line) {
  g_string_append_c(line, '\n');
  fputs(line->str, stdout);
  fflush(stdout);
  g_string_free(line, TRUE);
}

static void record_notify(guint32 id, GVariant *parameters) {
  const char *app_name, *app_icon, *summary, *body;
  guint32 replaces_id;
  gint32 expire_timeout;
  GVariantIter *actions, *hints;
  /* The strings fetched with & point into `parameters` and are not freed here; the two iterators
     are new and are freed below. */
  g_variant_get(parameters, "(&su&s&s&sasa{sv}i)", &app_name, &replaces_id, &app_icon, &summary, &body,
                &actions, &hints, &expire_timeout);

  GString *line = g_string_new("{\"event\":\"notify\"");
  g_string_append_printf(line, ",\"id\":%u,\"replacesId\":%u,\"expireTimeout\":%d", id, replaces_id, expire_timeout);
  g_string_append(line, ",\"appName\":");
  append_json_string(line, app_name);
  g_string_append(line, ",\"appIcon\":");
  append_json_string(line, app_icon);
  g_string_append(line, ",\"summary\":");
  append_json_string(line, summary);
  g_string_append(line, ",\"body\":");
  append_json_string(line, body);

  g_string_append(line, ",\"actions\":[");
  const char *action;
  gboolean first = TRUE;
  /* Keeps the array flat, in the order it arrived, with a comma before each entry but the first. */
  while (g_variant_iter_next(actions, "&s", &action)) {
    if (!first) g_string_append_c(line, ',');
    append_json_string(line, action);
    first = FALSE;
  }
  g_string_append(line, "],\"hints\":[");
  const char *hint;
  GVariant *value;
  first = TRUE;
  while (g_variant_iter_next(hints, "{&sv}", &hint, &value)) {
    if (!first) g_string_append_c(line, ',');
    append_json_string(line, hint);
    /* The hint's name is borrowed but its value is a new reference on each round, so it is dropped
       here. Only the names are recorded. */
    g_variant_unref(value);
    first = FALSE;
  }
  g_string_append(line, "]}");
  g_variant_iter_free(actions);
  g_variant_iter_free(hints);
  emit_line(line);
}

/* Answers one call from the bus. Each branch must complete `invocation` exactly once, since the
   return functions also release it and a caller left without an answer would wait until its
   timeout. */
static void on_method_call(GDBusConnection *connection, const char *sender, const char *path,
                           const char *interface, const char *method, GVariant *parameters,
                           GDBusMethodInvocation *invocation, gpointer data) {
  (void)connection, (void)sender, (void)path, (void)interface, (void)data;
  if (g_strcmp0(method, "GetCapabilities") == 0) {
    /* ^as copies the strings into the reply, so a later capabilities command can free the vector. */
    g_dbus_method_invocation_return_value(invocation, g_variant_new("(^as)", capabilities));
  } else if (g_strcmp0(method, "GetServerInformation") == 0) {
    g_dbus_method_invocation_return_value(invocation, g_variant_new("(ssss)", "zeq-test", "zeq", "1", "1.2"));
  } else if (g_strcmp0(method, "Notify") == 0) {
    guint32 replaces_id;
    g_variant_get_child(parameters, 1, "u", &replaces_id);
    /* A nonzero replaces_id becomes the id and leaves last_id alone: calls with 0, 1 and 0 get the
       ids 1, 1 and 2. */
    const guint32 id = replaces_id ? replaces_id : ++last_id;
    /* Written before the reply, so the event is already out when the caller learns its id. */
    record_notify(id, parameters);
    g_dbus_method_invocation_return_value(invocation, g_variant_new("(u)", id));
  } else if (g_strcmp0(method, "CloseNotification") == 0) {
    /* Only records the request; NotificationClosed goes out when a closed command asks for it. */
    guint32 id;
    g_variant_get(parameters, "(u)", &id);
    GString *line = g_string_new(NULL);
    g_string_printf(line, "{\"event\":\"close\",\"id\":%u}", id);
    emit_line(line);
    /* NULL stands for an empty reply, as the method has no out arguments. */
    g_dbus_method_invocation_return_value(invocation, NULL);
  } else {
    g_dbus_method_invocation_return_error(invocation, G_DBUS_ERROR, G_DBUS_ERROR_UNKNOWN_METHOD, "no method %s", method);
  }
}

/* Takes over the floating `arguments`. The signal is broadcast, as no destination is named. */
static void send_signal(const char *name, GVariant *arguments, guint32 id) {
  GError *error = NULL;
  /* The flush waits until the signal has been written to the bus, so the "sent" line is not
     printed ahead of it. Whichever call fails first sets `error`, and the program carries on
     without a "sent" line. */
  if (!g_dbus_connection_emit_signal(bus, NULL, object_path, interface_name, name, arguments, &error) ||
      !g_dbus_connection_flush_sync(bus, NULL, &error)) {
    fprintf(stderr, "fake-notifications: cannot emit %s: %s\n", name, error->message);
    g_clear_error(&error);
    return;
  }
  GString *line = g_string_new(NULL);
  g_string_printf(line, "{\"event\":\"sent\",\"signal\":\"%s\",\"id\":%u}", name, id);
  emit_line(line);
}

/* Names separated by single spaces; none at all for an empty text. */
static void set_capabilities(char *names) {
  g_strfreev(capabilities);
  /* g_strstrip trims in place, so `names` must be writable; " actions body" gives "actions" and
     "body". */
  capabilities = g_strsplit(g_strstrip(names), " ", -1);
  GString *line = g_string_new("{\"event\":\"capabilities\",\"names\":[");
  for (char **name = capabilities; *name; ++name) {
    if (name != capabilities) g_string_append_c(line, ',');
    append_json_string(line, *name);
  }
  g_string_append(line, "]}");
  emit_line(line);
}

/* Reads and carries out one command for each time the loop calls it. Returning G_SOURCE_CONTINUE
   keeps the watch on stdin. */
static gboolean on_command(GIOChannel *channel, GIOCondition condition, gpointer data) {
  (void)condition, (void)data;
  char *text = NULL;
  const GIOStatus status = g_io_channel_read_line(channel, &text, NULL, NULL, NULL);
  if (status == G_IO_STATUS_EOF || status == G_IO_STATUS_ERROR) {
    /* Makes g_main_loop_run() return, so main() ends with status 0. */
    g_main_loop_quit(loop);
    return G_SOURCE_REMOVE;
  }
  if (!text) return G_SOURCE_CONTINUE;
  g_strstrip(text);
  /* Handled before the split below, which stops at three words, while this command takes any
     number of names. */
  if (g_str_has_prefix(text, "capabilities")) {
    set_capabilities(text + strlen("capabilities"));
    g_free(text);
    return G_SOURCE_CONTINUE;
  }
  /* The limit of 3 leaves spaces in the last word: "action 4 open it" gives "action", "4" and
     "open it". */
  char **words = g_strsplit(text, " ", 3);
  const guint count = g_strv_length(words);
  if (count == 3 && g_strcmp0(words[0], "action") == 0) {
    const guint32 id = (guint32)strtoul(words[1], NULL, 10);
    /* g_variant_new copies the key, so `words` can be freed afterwards. */
    send_signal("ActionInvoked", g_variant_new("(us)", id, words[2]), id);
  } else if (count == 3 && g_strcmp0(words[0], "closed") == 0) {
    const guint32 id = (guint32)strtoul(words[1], NULL, 10);
    send_signal("NotificationClosed", g_variant_new("(uu)", id, (guint32)strtoul(words[2], NULL, 10)), id);
  } else if (*text) {
    /* Also reached by a known command that lacks arguments, such as "action 4"; a blank line is
       ignored. */
    fprintf(stderr, "fake-notifications: unknown command: %s\n", text);
  }
  g_strfreev(words);
  g_free(text);
  return G_SOURCE_CONTINUE;
}

static void on_name_acquired(GDBusConnection *connection, const char *name, gpointer data) {
  (void)connection, (void)name, (void)data;
  GString *line = g_string_new("{\"event\":\"ready\"}");
  emit_line(line);
}

/* Called when the name cannot be had at startup as well as when it is lost later; both end the
   program with status 1. */
static void on_name_lost(GDBusConnection *connection, const char *name, gpointer data) {
  (void)connection, (void)data;
  fprintf(stderr, "fake-notifications: cannot own %s\n", name);
  exit(1);
}

int main(void) {
  GError *error = NULL;
  capabilities = g_strsplit("actions body", " ", -1);
  bus = g_bus_get_sync(G_BUS_TYPE_SESSION, NULL, &error);
  if (!bus) {
    fprintf(stderr, "fake-notifications: no session bus: %s\n", error->message);
    return 1;
  }
  /* Ends the process when the bus closes the connection, without going through on_command. */
  g_dbus_connection_set_exit_on_close(bus, TRUE);
  GDBusNodeInfo *node = g_dbus_node_info_new_for_xml(introspection, &error);
  if (!node) {
    fprintf(stderr, "fake-notifications: %s\n", error->message);
    return 1;
  }
  static const GDBusInterfaceVTable vtable = {on_method_call, NULL, NULL, {0}};
  /* Registered before the name is requested, so whoever finds the name owned also finds the
     methods there. */
  if (!g_dbus_connection_register_object(bus, object_path, node->interfaces[0], &vtable, NULL, NULL, &error)) {
    fprintf(stderr, "fake-notifications: %s\n", error->message);
    return 1;
  }
  /* DO_NOT_QUEUE makes a name already taken fail at once through on_name_lost, instead of waiting
     behind its owner. */
  g_bus_own_name_on_connection(bus, interface_name, G_BUS_NAME_OWNER_FLAGS_DO_NOT_QUEUE, on_name_acquired,
                               on_name_lost, NULL, NULL);

  GIOChannel *input = g_io_channel_unix_new(0);
  /* G_IO_HUP is watched as well, so that a closed stdin without further data still reaches
     on_command. */
  g_io_add_watch(input, G_IO_IN | G_IO_HUP | G_IO_ERR, on_command, NULL);
  /* Must exist before the loop runs, since on_command quits it; the callbacks set up above wait
     for g_main_loop_run(). */
  loop = g_main_loop_new(NULL, FALSE);
  g_main_loop_run(loop);
  return 0;
}
