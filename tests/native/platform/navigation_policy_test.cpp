// Where the window's page may go: only the app origin's pages load, with the
// page's own object URLs (its downloads); the main frame never shows a page
// from elsewhere.
#include <gtest/gtest.h>

#include "platform/gtk_webkit/navigation_policy.h"

namespace {

using zeq::platform::decide_navigation;
using zeq::platform::may_take_response;
using zeq::platform::NavigationVerdict;

TEST(NavigationPolicy, OnlyTheAppOriginAndItsObjectUrlsLoad) {
  struct Case {
    const char* uri;
    NavigationVerdict verdict;
  };
  const Case cases[] = {
      {"zeq://localhost/index.html", NavigationVerdict::load},
      {"zeq://localhost/index.html#tasks", NavigationVerdict::load},
      {"blob:zeq://localhost/6c1e0a52-6e0b-4d1e-9f43-0f6d2b1c9a77", NavigationVerdict::load},
      {"BLOB:zeq://localhost/6c1e0a52", NavigationVerdict::load},
      // Object URLs of any other origin, and look-alikes of ours.
      {"blob:https://evil.example/6c1e0a52", NavigationVerdict::leave},
      {"blob:zeq://localhost.evil.example/6c1e0a52", NavigationVerdict::leave},
      {"blob:zeq://user@localhost/6c1e0a52", NavigationVerdict::leave},
      {"blob:", NavigationVerdict::leave},
      {"blob", NavigationVerdict::leave},
      {"zeq://evil.example/index.html", NavigationVerdict::leave},
      {"https://example.org/register.html", NavigationVerdict::leave},
      {"http://127.0.0.1:8790/withdraw.html", NavigationVerdict::leave},
      {"mailto:help@example.org", NavigationVerdict::leave},
      {"data:text/html,<p>payload</p>", NavigationVerdict::leave},
      {"file:///etc/passwd", NavigationVerdict::leave},
      {"about:blank", NavigationVerdict::leave},
      {"javascript:alert(1)", NavigationVerdict::leave},
      {"", NavigationVerdict::leave},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(decide_navigation(c.uri), c.verdict) << c.uri;
  }
  EXPECT_EQ(decide_navigation(nullptr), NavigationVerdict::leave);
}

// An object URL of the page loads, for a download; when the engine would show
// it in the main frame instead of saving it, the page would be gone.
TEST(NavigationPolicy, TheMainFrameShowsNothingFromOutsideTheAppOrigin) {
  struct Case {
    const char* uri;
    bool main_frame_page;
    bool displayable;
    bool taken;
  };
  const Case cases[] = {
      {"zeq://localhost/index.html", true, true, true},
      {"blob:zeq://localhost/6c1e0a52", true, true, false},
      {"blob:zeq://localhost/6c1e0a52", true, false, true},  // saved, not shown
      {"blob:zeq://localhost/6c1e0a52", false, true, true},  // a frame's, or a subresource
      {"data:text/html,<p>payload</p>", true, true, false},
      {"https://example.org/", true, true, false},
      {nullptr, true, true, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(may_take_response(c.uri, c.main_frame_page, c.displayable), c.taken)
        << (c.uri ? c.uri : "(none)") << " main frame " << c.main_frame_page << " displayable " << c.displayable;
  }
}

}  // namespace
