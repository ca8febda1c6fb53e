// The origin the bundle is served from. Local storage and the desktop
// notification grant belong to it, so it never changes between versions.
#pragma once

namespace zeq::platform {

inline constexpr const char* app_scheme = "zeq";
inline constexpr const char* app_host = "localhost";

// Whether `uri` is an address on the app origin: its scheme and host exactly,
// with no port and no user part. Anything that does not parse is not.
bool is_app_origin(const char* uri);

}  // namespace zeq::platform
