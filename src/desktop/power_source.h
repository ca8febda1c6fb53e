// Whether the machine runs on battery, as UPower tells over the system D-Bus.
#pragma once

#include <string>

namespace zeq::desktop {

struct PowerState {
  bool on_battery = false;
  bool known = false;  // false when UPower could not be asked (no system bus, no UPower)
};

// Asks UPower's OnBattery property on the bus at `bus_address` (a D-Bus
// address; empty for the system bus). Blocks for at most two seconds.
PowerState read_power_state(const std::string& bus_address = {});

}  // namespace zeq::desktop
