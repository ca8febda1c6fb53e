#include "platform/gtk_webkit/app_origin.h"

#include <glib.h>

#include <cstring>

namespace zeq::platform {

bool is_app_origin(const char* uri) {
  if (!uri) return false;
  GUri* parsed = g_uri_parse(uri, G_URI_FLAGS_NONE, nullptr);
  if (!parsed) return false;
  // GLib lowers the scheme as WebKit does; the host of a scheme of our own is
  // compared as written, since WebKit keeps its case in the origin too.
  const char* host = g_uri_get_host(parsed);
  const bool ours = std::strcmp(g_uri_get_scheme(parsed), app_scheme) == 0 && host &&
                    std::strcmp(host, app_host) == 0 && g_uri_get_port(parsed) == -1 &&
                    !g_uri_get_userinfo(parsed);
  g_uri_unref(parsed);
  return ours;
}

}  // namespace zeq::platform
