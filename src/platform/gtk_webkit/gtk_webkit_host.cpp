// Linux backend: one GTK 3 window holding a WebKitGTK 4.1 web view.
#include <glib/gstdio.h>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "platform/gtk_webkit/app_origin.h"
#include "desktop/download_names.h"
#include "platform/gtk_webkit/desktop_notifications.h"
#include "platform/gtk_webkit/navigation_policy.h"
#include "platform/web_host.h"

namespace zeq::platform {
namespace {

constexpr const char* message_channel = "zeq";

template <typename T>
struct GObjectRef {
  T* ptr = nullptr;
  explicit GObjectRef(T* adopted) : ptr(adopted) {}
  GObjectRef(const GObjectRef&) = delete;
  GObjectRef& operator=(const GObjectRef&) = delete;
  ~GObjectRef() {
    if (ptr) g_object_unref(ptr);
  }
};

struct GFree {
  void operator()(void* p) const { g_free(p); }
};
using GString = std::unique_ptr<char, GFree>;

// Runs `task` on the GTK main loop; callable from any thread.
void run_on_main(std::function<void()> task) {
  g_idle_add_full(
      G_PRIORITY_DEFAULT,
      +[](gpointer data) -> gboolean {
        (*static_cast<std::function<void()>*>(data))();
        return G_SOURCE_REMOVE;
      },
      new std::function<void()>(std::move(task)), +[](gpointer data) { delete static_cast<std::function<void()>*>(data); });
}

// Hands page answers to the GTK main loop, in the order they are given. A reply
// keeps the JavaScript context of its message alive, since the answer value has
// to be created in it; both are released on the main loop too, after the answer.
class WebKitReply final : public Reply {
 public:
  WebKitReply(WebKitScriptMessageReply* reply, JSCContext* context)
      : reply_(webkit_script_message_reply_ref(reply)), context_(JSC_CONTEXT(g_object_ref(context))) {}

  ~WebKitReply() override {
    run_on_main([reply = reply_, context = context_] {
      webkit_script_message_reply_unref(reply);
      g_object_unref(context);
    });
  }

  void resolve(std::string json_value) override {
    if (answered_.test_and_set()) return;
    run_on_main([reply = reply_, context = context_, json = std::move(json_value)] {
      if (JSCValue* value = jsc_value_new_from_json(context, json.c_str())) {
        webkit_script_message_reply_return_value(reply, value);
        g_object_unref(value);
      } else {
        webkit_script_message_reply_return_error_message(reply, "the host gave an answer that is not JSON");
      }
    });
  }

  void reject(std::string message) override {
    if (answered_.test_and_set()) return;
    run_on_main([reply = reply_, text = std::move(message)] {
      webkit_script_message_reply_return_error_message(reply, text.c_str());
    });
  }

 private:
  WebKitScriptMessageReply* reply_;
  JSCContext* context_;
  std::atomic_flag answered_ = ATOMIC_FLAG_INIT;
};

std::string profile_dir(const char* base, const std::string& identifier) {
  GString path(g_build_filename(base, identifier.c_str(), nullptr));
  if (g_mkdir_with_parents(path.get(), 0700) != 0) {
    throw std::runtime_error("cannot create the profile folder " + std::string(path.get()));
  }
  g_chmod(path.get(), 0700);
  return path.get();
}

class GtkWebKitHost final : public WebHost {
 public:
  void add_init_script(std::string source) override { init_scripts_.push_back(std::move(source)); }
  void set_message_handler(MessageHandler handler) override { message_handler_ = std::move(handler); }
  void set_new_window_handler(NewWindowHandler handler) override { new_window_handler_ = std::move(handler); }
  void set_navigation_handler(NavigationHandler handler) override { navigation_handler_ = std::move(handler); }

  std::optional<std::string> open_with_default_app(const std::string& uri) override { return open_uri(uri); }

  // Asks the freedesktop file-manager interface to show the item selected; when no
  // file manager answers, opens the item's folder instead. The call does not wait
  // for the file manager, so the window never freezes on a slow session bus.
  std::optional<std::string> reveal_in_file_manager(const desktop::RevealTarget& target) override {
    GError* error = nullptr;
    GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
    if (!bus) {
      g_clear_error(&error);
      return open_folder(target.folder);
    }
    GFile* file = g_file_new_for_path(target.item.c_str());
    GString uri(g_file_get_uri(file));
    g_object_unref(file);
    const char* uris[] = {uri.get(), nullptr};
    g_dbus_connection_call(
        bus, "org.freedesktop.FileManager1", "/org/freedesktop/FileManager1", "org.freedesktop.FileManager1",
        "ShowItems", g_variant_new("(^ass)", uris, ""), nullptr, G_DBUS_CALL_FLAGS_NONE, 5000, nullptr,
        +[](GObject* source, GAsyncResult* result, gpointer data) {
          std::unique_ptr<desktop::RevealTarget> target(static_cast<desktop::RevealTarget*>(data));
          GError* call_error = nullptr;
          GVariant* reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, &call_error);
          if (reply) {
            g_variant_unref(reply);
            return;
          }
          g_clear_error(&call_error);
          if (const auto failure = open_folder(target->folder)) {
            std::fprintf(stderr, "cannot show %s: %s\n", target->item.c_str(), failure->c_str());
          }
        },
        new desktop::RevealTarget(target));
    g_object_unref(bus);
    return std::nullopt;
  }

  void clear_web_cache(Finished done) override {
    if (!web_view_) {
      done("the web view does not exist yet");
      return;
    }
    // Only what fetches and loads keep; the session lives in local storage.
    const auto types = static_cast<WebKitWebsiteDataTypes>(WEBKIT_WEBSITE_DATA_DISK_CACHE | WEBKIT_WEBSITE_DATA_MEMORY_CACHE);
    webkit_website_data_manager_clear(
        webkit_web_view_get_website_data_manager(web_view_), types, 0, nullptr,
        +[](GObject* manager, GAsyncResult* result, gpointer data) {
          std::unique_ptr<Finished> done(static_cast<Finished*>(data));
          GError* error = nullptr;
          if (webkit_website_data_manager_clear_finish(WEBKIT_WEBSITE_DATA_MANAGER(manager), result, &error)) {
            (*done)(std::nullopt);
          } else {
            (*done)(take_message(error));
          }
        },
        new Finished(std::move(done)));
  }

  void choose_file(const FileChooserRequest& request, FileChosen done) override {
    if (!window_) {
      done({std::nullopt, "the window does not exist yet"});
      return;
    }
    GtkFileChooserNative* chooser = gtk_file_chooser_native_new(request.title.c_str(), GTK_WINDOW(window_),
                                                                GTK_FILE_CHOOSER_ACTION_OPEN, "打开", "取消");
    gtk_native_dialog_set_modal(GTK_NATIVE_DIALOG(chooser), TRUE);
    GtkFileChooser* files = GTK_FILE_CHOOSER(chooser);
    gtk_file_chooser_set_select_multiple(files, FALSE);
    gtk_file_chooser_set_local_only(files, TRUE);
    GtkFileFilter* filter = gtk_file_filter_new();
    gtk_file_filter_set_name(filter, request.filter_name.c_str());
    for (const auto& pattern : request.patterns) gtk_file_filter_add_pattern(filter, pattern.c_str());
    for (const auto& type : request.mime_types) gtk_file_filter_add_mime_type(filter, type.c_str());
    gtk_file_chooser_add_filter(files, filter);
    // The callback lives as long as the chooser: a chooser still open when
    // the program ends never answers.
    g_signal_connect_data(chooser, "response", G_CALLBACK(on_file_chosen), new FileChosen(std::move(done)),
                          +[](gpointer data, GClosure*) { delete static_cast<FileChosen*>(data); }, GConnectFlags(0));
    gtk_native_dialog_show(GTK_NATIVE_DIALOG(chooser));
  }

  int run(const HostConfig& config) override {
    if (!gtk_init_check(nullptr, nullptr)) throw std::runtime_error("cannot open the display");
    g_set_prgname(config.identity.product_name.c_str());
    g_set_application_name(config.identity.product_name.c_str());
    config_ = &config;

    const std::string data_dir = profile_dir(g_get_user_data_dir(), config.identity.identifier);
    const std::string cache_dir = profile_dir(g_get_user_cache_dir(), config.identity.identifier);
    GObjectRef<WebKitWebsiteDataManager> data(WEBKIT_WEBSITE_DATA_MANAGER(
        g_object_new(WEBKIT_TYPE_WEBSITE_DATA_MANAGER, "base-data-directory", data_dir.c_str(),
                     "base-cache-directory", cache_dir.c_str(), nullptr)));
    GObjectRef<WebKitWebContext> context(webkit_web_context_new_with_website_data_manager(data.ptr));
    serve_app_scheme(context.ptr);
    g_signal_connect(context.ptr, "initialize-notification-permissions", G_CALLBACK(on_initialize_notifications), nullptr);
    g_signal_connect(context.ptr, "download-started", G_CALLBACK(on_download_started), nullptr);
    if (config.automation) {
      webkit_web_context_set_automation_allowed(context.ptr, TRUE);
      g_signal_connect(context.ptr, "automation-started", G_CALLBACK(on_automation_started), this);
    }

    GObjectRef<WebKitUserContentManager> content(webkit_user_content_manager_new());
    for (const auto& source : init_scripts_) {
      WebKitUserScript* script =
          webkit_user_script_new(source.c_str(), WEBKIT_USER_CONTENT_INJECT_ALL_FRAMES,
                                 WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
      webkit_user_content_manager_add_script(content.ptr, script);
      webkit_user_script_unref(script);
    }
    webkit_user_content_manager_register_script_message_handler_with_reply(content.ptr, message_channel, nullptr);
    g_signal_connect(content.ptr, "script-message-with-reply-received", G_CALLBACK(on_message), this);

    GObjectRef<WebKitSettings> settings(webkit_settings_new());
    // The engine writes console messages to standard error, whatever the setting's name says.
    g_object_set(settings.ptr, "enable-javascript", TRUE, "enable-write-console-messages-to-stdout",
                 config.console_messages ? TRUE : FALSE,
                 "javascript-can-access-clipboard", TRUE, "javascript-can-open-windows-automatically", TRUE,
                 "enable-developer-extras", FALSE, nullptr);
    // The page is a flat 2D view whose only steady change is the status
    // island's one-second tick. Composited, each tick redraws the whole window
    // through GL, which on machines without a GPU (software GL) costs several
    // times the processor of repainting the few changed pixels; this client
    // lends that processor to tasks.
    webkit_settings_set_hardware_acceleration_policy(settings.ptr, WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
    // One page that never navigates: a back-forward cache would only ever hold a page we left for good.
    webkit_settings_set_enable_page_cache(settings.ptr, FALSE);
    // The bundle draws charts on 2D canvases only; no WebGL, sound or media elements anywhere in it.
    webkit_settings_set_enable_webgl(settings.ptr, FALSE);
    webkit_settings_set_enable_webaudio(settings.ptr, FALSE);
    webkit_settings_set_enable_media(settings.ptr, FALSE);
    webkit_settings_set_enable_media_stream(settings.ptr, FALSE);
    webkit_settings_set_enable_mediasource(settings.ptr, FALSE);
    webkit_settings_set_enable_media_capabilities(settings.ptr, FALSE);
    // Quirks patch known public web sites; our own origin is not one of them.
    webkit_settings_set_enable_site_specific_quirks(settings.ptr, FALSE);

    web_view_ = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context.ptr, "user-content-manager", content.ptr, "settings",
                                             settings.ptr, "is-controlled-by-automation", config.automation, nullptr));
    if (!web_view_) throw std::runtime_error("cannot create the web view");
    g_signal_connect(web_view_, "create", G_CALLBACK(on_create), this);
    g_signal_connect(web_view_, "decide-policy", G_CALLBACK(on_decide_policy), this);
    g_signal_connect(web_view_, "permission-request", G_CALLBACK(on_permission_request), nullptr);
    g_signal_connect(web_view_, "show-notification", G_CALLBACK(on_show_notification), this);
    g_signal_connect(web_view_, "close", G_CALLBACK(on_close), this);

    window_ = create_window(config);
    // A click on a notification brings the window forward before the page
    // runs the notification's action.
    notifications_ = std::make_unique<DesktopNotifications>(
        config.identity.product_name, save_notification_icon(cache_dir), [this] { gtk_window_present(GTK_WINDOW(window_)); });
    gtk_container_add(GTK_CONTAINER(window_), GTK_WIDGET(web_view_));
    g_signal_connect(window_, "destroy", G_CALLBACK(+[](GtkWidget*, gpointer) { gtk_main_quit(); }), nullptr);

    const std::string start = std::string(app_scheme) + "://" + app_host + "/" + config.window.start_page;
    webkit_web_view_load_uri(web_view_, start.c_str());
    if (config.window.visible) {
      gtk_widget_show_all(window_);
      // Presenting would undo the iconified start.
      if (config.window.focus && !config.window.minimized) gtk_window_present(GTK_WINDOW(window_));
    }
    gtk_main();
    return 0;
  }

 private:
  static std::optional<std::string> open_uri(const std::string& uri) {
    GError* error = nullptr;
    if (g_app_info_launch_default_for_uri(uri.c_str(), nullptr, &error)) return std::nullopt;
    return take_message(error);
  }

  // The default application of a folder is a file manager; that of a file may
  // run it. The folder was checked when the page asked, but may have been
  // replaced since (the D-Bus answer comes seconds later): look again now.
  static std::optional<std::string> open_folder(const std::string& path) {
    GFile* folder = g_file_new_for_path(path.c_str());
    std::optional<std::string> failure;
    if (g_file_query_file_type(folder, G_FILE_QUERY_INFO_NONE, nullptr) != G_FILE_TYPE_DIRECTORY) {
      failure = path + " is not a folder";
    } else {
      GString uri(g_file_get_uri(folder));
      failure = open_uri(uri.get());
    }
    g_object_unref(folder);
    return failure;
  }

  static std::string take_message(GError* error) {
    std::string message = error ? error->message : "unknown error";
    g_clear_error(&error);
    return message;
  }

  // The notification service reads the icon from a file: a path is all each
  // notification carries, however many the page sends.
  std::string save_notification_icon(const std::string& folder) {
    if (!notification_icon_) return "";
    GString path(g_build_filename(folder.c_str(), "notification-icon.png", nullptr));
    GError* error = nullptr;
    const bool saved = gdk_pixbuf_save(notification_icon_, path.get(), "png", &error, nullptr);
    g_clear_object(&notification_icon_);
    if (!saved) {
      std::fprintf(stderr, "desktop notifications go without an icon: %s\n", take_message(error).c_str());
      return "";
    }
    return path.get();
  }

  GtkWidget* create_window(const HostConfig& config) {
    const WindowRecord& record = config.window;
    GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    GtkWindow* w = GTK_WINDOW(window);
    gtk_window_set_title(w, record.title.c_str());
    gtk_window_set_default_size(w, record.width, record.height);
    gtk_window_set_resizable(w, record.resizable);
    gtk_window_set_decorated(w, record.decorations);
    gtk_window_set_deletable(w, record.closable);
    gtk_window_set_accept_focus(w, TRUE);
    gtk_window_set_focus_on_map(w, record.focus);
    gtk_window_set_keep_above(w, record.always_on_top);
    gtk_window_set_skip_taskbar_hint(w, record.skip_taskbar);
    gtk_window_set_role(w, record.label.c_str());
    if (record.fullscreen) gtk_window_fullscreen(w);
    if (record.maximized) gtk_window_maximize(w);
    // Before the window is mapped this asks the window manager to map it
    // iconified.
    if (record.minimized) gtk_window_iconify(w);
    set_icons(w, config.icons);
    return window;
  }

  // The window's icons; the one nearest 128 pixels wide is kept for the
  // desktop notifications.
  void set_icons(GtkWindow* window, const std::vector<AppIcon>& icons) {
    GList* pixbufs = nullptr;
    for (const auto& icon : icons) {
      GdkPixbufLoader* loader = gdk_pixbuf_loader_new_with_type("png", nullptr);
      if (gdk_pixbuf_loader_write(loader, reinterpret_cast<const guchar*>(icon.png.data()), icon.png.size(), nullptr) && gdk_pixbuf_loader_close(loader, nullptr)) {
        if (GdkPixbuf* pixbuf = gdk_pixbuf_loader_get_pixbuf(loader)) {
          pixbufs = g_list_append(pixbufs, g_object_ref(pixbuf));
        }
      } else {
        gdk_pixbuf_loader_close(loader, nullptr);
      }
      g_object_unref(loader);
    }
    if (pixbufs) {
      gtk_window_set_icon_list(window, pixbufs);
      gtk_window_set_default_icon_list(pixbufs);
    }
    const auto off_size = [](GdkPixbuf* pixbuf) { return std::abs(gdk_pixbuf_get_width(pixbuf) - 128); };
    for (GList* item = pixbufs; item; item = item->next) {
      auto* pixbuf = GDK_PIXBUF(item->data);
      if (notification_icon_ && off_size(pixbuf) >= off_size(notification_icon_)) continue;
      if (notification_icon_) g_object_unref(notification_icon_);
      notification_icon_ = GDK_PIXBUF(g_object_ref(pixbuf));
    }
    g_list_free_full(pixbufs, g_object_unref);
  }

  void serve_app_scheme(WebKitWebContext* context) {
    webkit_web_context_register_uri_scheme(context, app_scheme, on_scheme_request, this, nullptr);
    WebKitSecurityManager* security = webkit_web_context_get_security_manager(context);
    webkit_security_manager_register_uri_scheme_as_secure(security, app_scheme);
    webkit_security_manager_register_uri_scheme_as_cors_enabled(security, app_scheme);
  }

  static void on_scheme_request(WebKitURISchemeRequest* request, gpointer self_ptr) {
    auto* self = static_cast<GtkWebKitHost*>(self_ptr);
    const char* path = webkit_uri_scheme_request_get_path(request);
    std::optional<ServedFile> file;
    try {
      file = self->config_->files(path ? path : "");
    } catch (const std::exception& e) {
      GError* error = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_FAILED, e.what());
      webkit_uri_scheme_request_finish_error(request, error);
      g_error_free(error);
      return;
    }
    if (!file) {
      GError* error = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "not found");
      webkit_uri_scheme_request_finish_error(request, error);
      g_error_free(error);
      return;
    }
    auto* body = new std::string(std::move(file->body));
    GBytes* bytes = g_bytes_new_with_free_func(body->data(), body->size(),
                                               +[](gpointer p) { delete static_cast<std::string*>(p); }, body);
    GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
    webkit_uri_scheme_request_finish(request, stream, static_cast<gint64>(g_bytes_get_size(bytes)),
                                     file->content_type.c_str());
    g_object_unref(stream);
    g_bytes_unref(bytes);
  }

  static gboolean on_message(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply,
                             gpointer self_ptr) {
    auto* self = static_cast<GtkWebKitHost*>(self_ptr);
    auto answer = std::make_shared<WebKitReply>(reply, jsc_value_get_context(value));
    if (!self->message_handler_) {
      answer->reject("no handler for host messages");
      return TRUE;
    }
    GString json(jsc_value_to_json(value, 0));
    // Values without a JSON form (undefined, functions) arrive as null.
    self->message_handler_(self->config_->window.label, json ? json.get() : "null", answer);
    return TRUE;
  }

  static GtkWidget* on_create(WebKitWebView*, WebKitNavigationAction* action, gpointer self_ptr) {
    auto* self = static_cast<GtkWebKitHost*>(self_ptr);
    WebKitURIRequest* request = webkit_navigation_action_get_request(action);
    const char* uri = request ? webkit_uri_request_get_uri(request) : nullptr;
    if (uri && self->new_window_handler_) self->new_window_handler_(uri);
    return nullptr;  // the one window stays the only window
  }

  // The page stays the bundle's until the program ends (see navigation_policy.h).
  // New windows are left to WebKit, which asks `create` for them.
  static gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                                   gpointer self_ptr) {
    if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION) {
      WebKitNavigationAction* action =
          webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
      WebKitURIRequest* request = action ? webkit_navigation_action_get_request(action) : nullptr;
      const char* uri = request ? webkit_uri_request_get_uri(request) : nullptr;
      // WebKit's own answer loads the page, or saves it when the page asked
      // for a download.
      if (decide_navigation(uri) == NavigationVerdict::load) return FALSE;
      webkit_policy_decision_ignore(decision);
      report_refused(uri);
      auto* self = static_cast<GtkWebKitHost*>(self_ptr);
      if (uri && self->navigation_handler_) self->navigation_handler_(uri);
      return TRUE;
    }
    if (type == WEBKIT_POLICY_DECISION_TYPE_RESPONSE) {
      auto* response = WEBKIT_RESPONSE_POLICY_DECISION(decision);
      WebKitURIRequest* request = webkit_response_policy_decision_get_request(response);
      const char* uri = request ? webkit_uri_request_get_uri(request) : nullptr;
      if (may_take_response(uri, webkit_response_policy_decision_is_main_frame_main_resource(response),
                            webkit_response_policy_decision_is_mime_type_supported(response))) {
        return FALSE;
      }
      webkit_policy_decision_ignore(decision);
      report_refused(uri);
      return TRUE;
    }
    return FALSE;
  }

  // The address itself may be huge or hostile; its scheme says enough.
  static void report_refused(const char* uri) {
    const char* scheme = uri ? g_uri_peek_scheme(uri) : nullptr;
    std::fprintf(stderr, "the window stays on the app page: refused an address of scheme %s\n", scheme ? scheme : "(none)");
  }

  // Our bundle may show desktop notifications without asking: the user
  // installed the client to hear about its tasks, and the bundle asks as it
  // loads, without a user gesture, which WebKit answers "denied" unasked. The
  // grant names the app origin alone.
  static void on_initialize_notifications(WebKitWebContext* context, gpointer) {
    WebKitSecurityOrigin* origin = webkit_security_origin_new(app_scheme, app_host, 0);
    GList* allowed = g_list_append(nullptr, origin);
    webkit_web_context_initialize_notification_permissions(context, allowed, nullptr);
    g_list_free(allowed);
    webkit_security_origin_unref(origin);
  }

  // Asking again (after a user gesture) keeps our page's grant; a page of any
  // other origin gets no notifications, and no page gets anything else.
  static gboolean on_permission_request(WebKitWebView* view, WebKitPermissionRequest* request, gpointer) {
    if (WEBKIT_IS_NOTIFICATION_PERMISSION_REQUEST(request) && is_app_origin(webkit_web_view_get_uri(view))) {
      webkit_permission_request_allow(request);
    } else {
      webkit_permission_request_deny(request);
    }
    return TRUE;
  }

  static gboolean on_show_notification(WebKitWebView*, WebKitNotification* notification, gpointer self_ptr) {
    static_cast<GtkWebKitHost*>(self_ptr)->notifications_->show(notification, webkit_notification_get_title(notification),
                                                                 webkit_notification_get_body(notification));
    return TRUE;
  }

  static void on_close(WebKitWebView*, gpointer self_ptr) {
    auto* self = static_cast<GtkWebKitHost*>(self_ptr);
    if (self->window_) gtk_widget_destroy(self->window_);
  }

  static void on_file_chosen(GtkNativeDialog* dialog, gint response, gpointer data) {
    auto& pending = *static_cast<FileChosen*>(data);
    FileChoice choice;
    if (response == GTK_RESPONSE_ACCEPT) {
      GString path(gtk_file_chooser_get_filename(GTK_FILE_CHOOSER(dialog)));
      if (path) {
        choice.path = path.get();
      } else {
        choice.error = "the picked file is not on this machine";
      }
    }
    if (pending) std::exchange(pending, nullptr)(std::move(choice));
    g_object_unref(dialog);
  }

  // Each download lands in the download folder under a name of its own, held
  // by an empty file from this moment: filling it is the download's job, so
  // it may write over that file and no other.
  static void on_download_started(WebKitWebContext*, WebKitDownload* download, gpointer) {
    g_signal_connect(download, "decide-destination", G_CALLBACK(on_decide_destination), nullptr);
    g_signal_connect(download, "failed", G_CALLBACK(on_download_failed), nullptr);
  }

  static gboolean on_decide_destination(WebKitDownload* download, const char* suggested, gpointer) {
    std::string path;
    try {
      path = desktop::reserve_download_path(desktop::download_folder(), suggested ? suggested : "");
    } catch (const desktop::DownloadError& e) {
      std::fprintf(stderr, "download not saved: %s\n", e.what());
      webkit_download_cancel(download);
      return TRUE;
    }
    GString uri(g_filename_to_uri(path.c_str(), nullptr, nullptr));
    webkit_download_set_allow_overwrite(download, TRUE);
    webkit_download_set_destination(download, uri.get());
    return TRUE;
  }

  // The name held for a download that never came is given back.
  static void on_download_failed(WebKitDownload* download, GError*, gpointer) {
    const char* destination = webkit_download_get_destination(download);
    if (!destination) return;
    GString path(g_filename_from_uri(destination, nullptr, nullptr));
    GStatBuf facts;
    if (path && g_stat(path.get(), &facts) == 0 && S_ISREG(facts.st_mode) && facts.st_size == 0) g_unlink(path.get());
  }

  static void on_automation_started(WebKitWebContext*, WebKitAutomationSession* session, gpointer self_ptr) {
    auto* self = static_cast<GtkWebKitHost*>(self_ptr);
    WebKitApplicationInfo* info = webkit_application_info_new();
    webkit_application_info_set_name(info, self->config_->identity.product_name.c_str());
    unsigned major = 0, minor = 0, micro = 0;
    std::sscanf(self->config_->identity.version.c_str(), "%u.%u.%u", &major, &minor, &micro);
    webkit_application_info_set_version(info, major, minor, micro);
    webkit_automation_session_set_application_info(session, info);
    webkit_application_info_unref(info);
    g_signal_connect(session, "create-web-view",
                     G_CALLBACK(+[](WebKitAutomationSession*, gpointer p) -> WebKitWebView* {
                       return static_cast<GtkWebKitHost*>(p)->web_view_;
                     }),
                     self);
  }

  std::vector<std::string> init_scripts_;
  MessageHandler message_handler_;
  NewWindowHandler new_window_handler_;
  NavigationHandler navigation_handler_;
  const HostConfig* config_ = nullptr;
  GtkWidget* window_ = nullptr;
  WebKitWebView* web_view_ = nullptr;
  GdkPixbuf* notification_icon_ = nullptr;
  std::unique_ptr<DesktopNotifications> notifications_;
};

}  // namespace

std::unique_ptr<WebHost> create_web_host() { return std::make_unique<GtkWebKitHost>(); }

}  // namespace zeq::platform
