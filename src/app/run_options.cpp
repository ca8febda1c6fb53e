/*
 * Turns the argument list and one environment value into two flags. Options match only as whole
 * arguments, so "--verbose=1" sets nothing, and a null variable counts as empty.
 */
#include "app/run_options.h"

#include <algorithm>
#include <string_view>

namespace zeq::app {

RunOptions read_run_options(const std::vector<std::string>& arguments, const char* verbose_variable) {
  const auto given = [&](std::string_view option) {
    return std::find(arguments.begin(), arguments.end(), option) != arguments.end();
  };
  const std::string_view variable = verbose_variable ? verbose_variable : "";
  return {.automation = given("--automation"), .verbose = given("--verbose") || !(variable.empty() || variable == "0")};
}

}  // namespace zeq::app
