// The window's options: the page's console reaches standard error only when
// asked, by option or by the environment, and options may come in any order.
#include "app/run_options.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace zeq::app {
namespace {

TEST(RunOptions, ConsoleMessagesOnlyWhenAsked) {
  struct Case {
    std::vector<std::string> arguments;
    const char* variable;
    bool automation;
    bool verbose;
  };
  const std::vector<Case> cases = {
      {{}, nullptr, false, false},
      {{}, "", false, false},
      {{}, "0", false, false},
      {{}, "1", false, true},
      {{}, "yes", false, true},
      {{"--verbose"}, nullptr, false, true},
      {{"--verbose"}, "0", false, true},
      {{"--automation"}, nullptr, true, false},
      {{"--automation", "--verbose"}, nullptr, true, true},
      {{"--verbose", "--automation"}, nullptr, true, true},
      // Not ours: neither a prefix nor another spelling turns anything on.
      {{"--verbose=0", "-v", "--VERBOSE", "verbose", "--automation-x"}, nullptr, false, false},
  };
  for (const auto& c : cases) {
    const RunOptions options = read_run_options(c.arguments, c.variable);
    std::string given;
    for (const auto& a : c.arguments) given += a + " ";
    given += c.variable ? std::string("ZEQ_VERBOSE=") + c.variable : "(unset)";
    EXPECT_EQ(options.automation, c.automation) << given;
    EXPECT_EQ(options.verbose, c.verbose) << given;
  }
}

}  // namespace
}  // namespace zeq::app
