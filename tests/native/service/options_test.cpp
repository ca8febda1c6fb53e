// The command line that `make run` and the tests start the program with.
#include "options.h"

#include <gtest/gtest.h>

namespace zeq::service {
namespace {

TEST(CommandLine, ReadsTheSettingsItIsGiven) {
  std::string error;
  const auto line = parse_command_line({"--port", "8790", "--data", "build/run/service",
                                        "--demo-password", "pw", "--lease-seconds", "30",
                                        "--rate-limit", "0", "--token-ttl-hours", "2", "--quiet"},
                                       error);
  ASSERT_TRUE(line) << error;
  EXPECT_EQ(line->port, 8790);
  EXPECT_EQ(line->config.data_dir, "build/run/service");
  EXPECT_EQ(line->config.demo_password, "pw");
  EXPECT_EQ(line->config.lease_ms, 30'000);
  EXPECT_EQ(line->config.rate_limit_per_minute, 0);
  EXPECT_EQ(line->config.token_ttl_ms, 2 * 3600 * 1000);
  EXPECT_FALSE(line->config.log_requests);
}

TEST(CommandLine, RefusesWhatItCannotUse) {
  const struct {
    std::vector<std::string> args;
    const char* error;
  } cases[] = {
      {{"--port", "8790"}, "--data DIR is required"},
      {{"--data", "d", "--port", "70000"}, "bad port 70000"},
      {{"--data", "d", "--port", "80x"}, "bad port 80x"},
      {{"--data", "d", "--lease-seconds", "0"}, "bad lease length 0"},
      {{"--data", "d", "--verbose", "1"}, "unknown argument --verbose"},
      {{"--data"}, "--data needs a value"},
      {{"--data", "d", "--demo-password", ""}, "--demo-password must not be empty"},
  };
  for (const auto& c : cases) {
    std::string error;
    EXPECT_FALSE(parse_command_line(c.args, error));
    EXPECT_EQ(error, c.error);
  }
}

}  // namespace
}  // namespace zeq::service
