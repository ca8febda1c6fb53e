// Start-up of the client: the identity, the window record and run().
#pragma once

#include <string>

#include "app/run_options.h"
#include "platform/web_host.h"

namespace zeq::app {

platform::Identity identity();
platform::WindowRecord main_window();

// The script that hands the build-time service address, sites and the client's
// own version to every page.
std::string config_script();

// Performs the start-up and runs the window until it closes. Returns the exit
// status; throws std::runtime_error when the window cannot be built or run.
int run(const RunOptions& options = {});

}  // namespace zeq::app
