// Which page addresses count as the app's own: only they keep the desktop
// notification grant when they ask again.
#include <gtest/gtest.h>

#include "platform/gtk_webkit/app_origin.h"

namespace {

struct Case {
  const char* uri;
  bool ours;
};

TEST(AppOrigin, OnlyTheAppSchemeAndHostWithoutPortOrUser) {
  const Case cases[] = {
      {"zeq://localhost/index.html", true},
      {"zeq://localhost/", true},
      {"zeq://localhost", true},
      {"ZEQ://localhost/index.html", true},  // schemes are case-insensitive
      {"zeq://localhost/index.html?x=1#tasks", true},
      // Look-alikes that a prefix or substring test lets through.
      {"zeq://localhost.example.net/index.html", false},
      {"zeq://localhostx/", false},
      {"zeq://evil.example/zeq://localhost/", false},
      {"zeqx://localhost/", false},
      {"http://localhost/index.html", false},
      {"https://localhost/", false},
      {"zeq://localhost:8080/", false},
      {"zeq://user@localhost/", false},
      {"zeq://LOCALHOST/", false},
      {"zeq:localhost/index.html", false},
      {"zeq:///localhost/", false},
      {"about:blank", false},
      {"", false},
      {"not a uri", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(zeq::platform::is_app_origin(c.uri), c.ours) << c.uri;
  }
  EXPECT_FALSE(zeq::platform::is_app_origin(nullptr));
}

}  // namespace
