// Where the window's page may go. The bundle is one page that never navigates
// away: anything that would replace it (a script setting location, a link, an
// object URL that the engine chose to show instead of saving) is refused,
// and an address of the wider world is offered to the system instead.
//
// WebKit asks twice. Before a load it does not say which frame is loading, so
// that answer holds for every frame (the bundle has none of its own); when the
// response comes it says whether it is the main frame's page.
#pragma once

namespace zeq::platform {

enum class NavigationVerdict {
  load,   // the app origin's pages, and object URLs the page made (its downloads)
  leave,  // refused here; the address may be offered to the system
};

NavigationVerdict decide_navigation(const char* uri);

// Whether the engine may go on with a response as it would by itself: not
// when the main frame would show a page from outside the app origin. What it
// cannot show (`displayable` false) it never shows, so that is left to it.
bool may_take_response(const char* uri, bool main_frame_page, bool displayable);

}  // namespace zeq::platform
