// The command line that `make run` and the tests start the program with.
#include "options.h"

#include <gtest/gtest.h>

namespace zeq::service {
namespace {

// Covers the conversions between the units of the command line and those of the config, and the
// one flag here that takes no value.
TEST(CommandLine, ReadsTheSettingsItIsGiven) {
  std::string error;
  const auto line = parse_command_line({"--port", "8790", "--data", "build/run/service",
                                        "--demo-password", "pw", "--lease-seconds", "30",
                                        "--rate-limit", "0", "--token-ttl-hours", "2",
                                        "--task-types", "compute,data_analysis", "--quiet"},
                                       error);
  // An ASSERT, because the result is dereferenced from the next line on; on failure the parser's
  // own message is printed.
  ASSERT_TRUE(line) << error;
  EXPECT_EQ(line->port, 8790);
  EXPECT_EQ(line->config.data_dir, "build/run/service");
  EXPECT_EQ(line->config.demo_password, "pw");
  EXPECT_EQ(line->config.lease_ms, 30'000);
  // Zero is a valid rate limit, while the next test shows that a lease of zero seconds is refused.
  EXPECT_EQ(line->config.rate_limit_per_minute, 0);
  // Two hours become 7,200,000 ms; the lease above goes from 30 seconds to 30,000 ms in the same
  // way.
  EXPECT_EQ(line->config.token_ttl_ms, 2 * 3600 * 1000);
  // The outer parentheses keep the macro from splitting its arguments at the comma inside the
  // braces.
  EXPECT_EQ(line->config.task_types, (std::vector<std::string>{"compute", "data_analysis"}));
  EXPECT_FALSE(line->config.log_requests);
}

TEST(CommandLine, RefusesWhatItCannotUse) {
  // The rows sit at the edges of each check: 70000 is above the highest port, 65535, and 80x
  // starts with digits but must not be read as 80. A task list is refused as a whole for one
  // unknown, empty or repeated name.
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
      {{"--data", "d", "--task-types", "compute,mining"}, "bad task types compute,mining"},
      {{"--data", "d", "--task-types", "compute,,hash_calculation"},
       "bad task types compute,,hash_calculation"},
      {{"--data", "d", "--task-types", "compute,compute"}, "bad task types compute,compute"},
  };
  for (const auto& c : cases) {
    // A new string for each row, so a message left by the previous row can't satisfy the
    // comparison.
    std::string error;
    EXPECT_FALSE(parse_command_line(c.args, error));
    EXPECT_EQ(error, c.error);
  }
}

// Checks the three update options in turn: accepted values, the defaults when they are absent, and
// the version and address forms that are refused.
TEST(CommandLine, UpdateCheckAnswerIsConfigurableAndChecked) {
  std::string error;
  const auto line = parse_command_line(
      {"--data", "d", "--latest-client-version", "1.2.10", "--client-download-url",
       "https://edge.example.net/download", "--client-release-notes", "修复问题"},
      error);
  ASSERT_TRUE(line) << error;
  EXPECT_EQ(line->config.latest_client_version, "1.2.10");
  EXPECT_EQ(line->config.client_download_url, "https://edge.example.net/download");
  EXPECT_EQ(line->config.client_release_notes, "修复问题");

  // Without the options the service answers this build's client version and its own page.
  const auto plain = parse_command_line({"--data", "d"}, error);
  ASSERT_TRUE(plain) << error;
  // The default is the version macro the test itself is compiled with, so this needs no edit when
  // the version changes.
  EXPECT_EQ(plain->config.latest_client_version, ZEQ_PROJECT_VERSION);
  EXPECT_EQ(plain->config.client_download_url, "");

  // An @ after the host is part of the path or query, not a login.
  const auto at_in_path = parse_command_line(
      {"--data", "d", "--client-download-url", "https://edge.example.net/get?via=ops@example.net"},
      error);
  ASSERT_TRUE(at_in_path) << error;

  // A version is numbers parted by dots, without a leading v, an empty part or a fifth part. An
  // address needs http or https, a host and no spaces. User information before the host is refused
  // even when just the name or just the password is given, and that message leaves out the address
  // so the password is not repeated.
  const struct {
    std::vector<std::string> args;
    const char* error;
  } cases[] = {
      {{"--latest-client-version", "v1.2.0"}, "bad client version v1.2.0"},
      {{"--latest-client-version", "1..2"}, "bad client version 1..2"},
      {{"--latest-client-version", "1.2.3.4.5"}, "bad client version 1.2.3.4.5"},
      {{"--latest-client-version", ""}, "bad client version "},
      {{"--client-download-url", "javascript:alert(1)"},
       "bad download address javascript:alert(1)"},
      {{"--client-download-url", "file:///etc/passwd"}, "bad download address file:///etc/passwd"},
      {{"--client-download-url", "https://"}, "bad download address https://"},
      {{"--client-download-url", "https://a b/"}, "bad download address https://a b/"},
      {{"--client-download-url", "https://user:pw@edge.example.net/download"},
       "the download address must not hold a user name or password"},
      {{"--client-download-url", "https://user@edge.example.net/"},
       "the download address must not hold a user name or password"},
      {{"--client-download-url", "http://:pw@edge.example.net"},
       "the download address must not hold a user name or password"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.error);
    // The required --data option comes first in each row, so the parser can't stop at its absence
    // and must reach the option under test.
    std::vector<std::string> args = {"--data", "d"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    EXPECT_FALSE(parse_command_line(args, error));
    EXPECT_EQ(error, c.error);
  }
}

}  // namespace
}  // namespace zeq::service
