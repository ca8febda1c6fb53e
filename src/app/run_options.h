// How the window was asked to run, from the command line and the environment.
#pragma once

#include <string>
#include <vector>

namespace zeq::app {

struct RunOptions {
  // "--automation": a WebDriver session may drive the window (tests only).
  bool automation = false;
  // "--verbose", or ZEQ_VERBOSE set to anything but "" or "0": the page's
  // console messages go to standard error. Off by default, since an installed
  // client started from a terminal would otherwise fill it with the page's lines.
  bool verbose = false;
};

// `arguments` without the program's name; `verbose_variable` is the value of
// ZEQ_VERBOSE, or null when it is not set. Other arguments are ignored: the
// desktop and WebDriver may hand the program ones of their own.
RunOptions read_run_options(const std::vector<std::string>& arguments, const char* verbose_variable);

}  // namespace zeq::app
