#include "bridge/bridge.h"

namespace zeq::bridge {

void install(platform::WebHost&, std::shared_ptr<AppState>) {}

}  // namespace zeq::bridge
