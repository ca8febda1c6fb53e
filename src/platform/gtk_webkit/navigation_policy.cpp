#include "platform/gtk_webkit/navigation_policy.h"

#include <glib.h>

#include "platform/gtk_webkit/app_origin.h"

namespace zeq::platform {

namespace {

// "blob:zeq://localhost/<id>": an object URL made by a page of the app. The
// engine turns a click on one with a download name into a download.
bool is_app_object_url(const char* uri) {
  constexpr const char prefix[] = "blob:";
  constexpr std::size_t length = sizeof prefix - 1;
  return g_ascii_strncasecmp(uri, prefix, length) == 0 && is_app_origin(uri + length);
}

}  // namespace

NavigationVerdict decide_navigation(const char* uri) {
  if (uri && (is_app_origin(uri) || is_app_object_url(uri))) return NavigationVerdict::load;
  return NavigationVerdict::leave;
}

bool may_take_response(const char* uri, bool main_frame_page, bool displayable) {
  return !main_frame_page || !displayable || is_app_origin(uri);
}

}  // namespace zeq::platform
