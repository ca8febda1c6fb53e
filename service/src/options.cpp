/*
 * Turns the command line into a CommandLine, or into an error text and an empty result.
 * parse_command_line walks the arguments once and passes most values through a small checker; the
 * first bad one ends the walk and the partly filled line is dropped. Conditions on the line as a
 * whole are tested after the walk. main prints the error with kUsage, and looks for the demo
 * password in the environment only when the flag left it unset.
 */
#include "options.h"

#include "workloads.h"

#include <algorithm>
#include <charconv>
#include <string_view>

namespace zeq::service {

// Joined from adjacent literals, so ZEQ_CLIENT_VERSION must itself be a string literal. The other
// defaults are plain text and have to be edited along with the values they describe.
const char* const kUsage =
    "usage: zeq-service --data DIR [--port N] [--demo-password P] [--lease-seconds N]\n"
    "                   [--rate-limit N] [--token-ttl-hours N] [--latest-client-version V]\n"
    "                   [--client-download-url URL] [--client-release-notes TEXT]\n"
    "                   [--task-types TYPE,...] [--quiet]\n"
    "  --port N             loopback port to serve on (default 8790; 0 picks a free one)\n"
    "  --data DIR           folder of the SQLite store (created when missing)\n"
    "  --demo-password P    create demo@zeq.local (user demo) with this password, or set it;\n"
    "                       the environment variable ZEQ_DEMO_PASSWORD does the same\n"
    "  --lease-seconds N    how long a node holds a pulled task (default 300)\n"
    "  --rate-limit N       requests per minute per sign-in token (default 600)\n"
    "  --token-ttl-hours N  lifetime of a sign-in token (default 168)\n"
    "  --latest-client-version V\n"
    "                       newest client version the update check reports (default "
    ZEQ_CLIENT_VERSION ")\n"
    "  --client-download-url URL\n"
    "                       where the update check sends the user (default: this service's\n"
    "                       /download page)\n"
    "  --client-release-notes TEXT\n"
    "                       notes sent with the update check's answer\n"
    "  --task-types TYPE,...\n"
    "                       the workload types handed out (default: all eight)\n"
    "  --quiet              no request log\n";

const char* const kBuiltClientVersion = ZEQ_CLIENT_VERSION;

namespace {

// One to four dot-separated numbers, as the client compares them.
bool is_version(const std::string& text) {
  std::size_t parts = 0;
  std::size_t start = 0;
  while (true) {
    const std::size_t dot = text.find('.', start);
    const std::string_view part =
        std::string_view(text).substr(start, dot == std::string::npos ? dot : dot - start);
    // An empty part catches "1." and "1..2". Nine digits at most keep a part below 1,000,000,000,
    // which fits a 32-bit integer. ++parts comes last, so "1.2.3.4.5" fails at its fifth part.
    if (part.empty() || part.size() > 9 ||
        part.find_first_not_of("0123456789") != std::string_view::npos || ++parts > 4) {
      return false;
    }
    if (dot == std::string::npos) return true;
    start = dot + 1;
  }
}

// The client opens it in the system browser, so only web addresses are taken.
bool is_web_address(const std::string& text) {
  const std::size_t scheme_end = text.rfind("http://", 0) == 0    ? 7
                                 : text.rfind("https://", 0) == 0 ? 8
                                                                  : 0;
  return scheme_end > 0 && text.size() > scheme_end && text.size() <= 2048 &&
         text.find_first_of(" \"<>\\") == std::string::npos &&
         std::none_of(text.begin(), text.end(), [](char c) {
           // Without the cast, bytes from 0x80 up would be negative where char is signed and would
           // count as control characters.
           const auto u = static_cast<unsigned char>(c);
           return u < 0x20 || u == 0x7f;
         });
}

// `user:password@` before the host: the client refuses to open such an
// address, and the update check would hand the secret to every client.
bool has_credentials(const std::string& address) {
  const std::size_t scheme = address.find("://");
  if (scheme == std::string::npos) return false;
  const std::size_t start = scheme + 3;
  const std::size_t end = address.find_first_of("/?#", start);
  return address.substr(start, end == std::string::npos ? end : end - start).find('@') !=
         std::string::npos;
}

// Comma-separated workload types, each named once.
bool read_types(const std::string& text, std::vector<std::string>& types) {
  // Lets a repeated --task-types replace the earlier list instead of failing on duplicates.
  types.clear();
  std::size_t start = 0;
  while (true) {
    const std::size_t comma = text.find(',', start);
    std::string type = text.substr(start, comma == std::string::npos ? comma : comma - start);
    if (!is_workload_type(type) ||
        std::find(types.begin(), types.end(), type) != types.end()) {
      return false;
    }
    types.push_back(std::move(type));
    if (comma == std::string::npos) return true;
    start = comma + 1;
  }
}

// The whole text must be one decimal number from low to high, both included: "80x" stops short of
// the end, and an overflow sets error. out may be written even when the range test fails, so use
// it only after true.
bool read_integer(const std::string& text, long long low, long long high, long long& out) {
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), out);
  return error == std::errc() && end == text.data() + text.size() && out >= low && out <= high;
}

}  // namespace

std::optional<CommandLine> parse_command_line(const std::vector<std::string>& args,
                                              std::string& error) {
  CommandLine line;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& flag = args[i];
    if (flag == "--help" || flag == "-h") {
      // Parsing goes on, so a bad argument after --help still ends in an error; the flag only
      // lifts the need for --data.
      line.help = true;
      continue;
    }
    if (flag == "--quiet") {
      line.config.log_requests = false;
      continue;
    }
    // Flags from here on take a value, so a last argument starting with "--" is reported as
    // lacking one even when the flag is unknown.
    if (i + 1 >= args.size()) {
      error = flag.rfind("--", 0) == 0 ? flag + " needs a value" : "unknown argument " + flag;
      return std::nullopt;
    }
    const std::string& value = args[++i];
    long long number = 0;
    if (flag == "--port") {
      // The comma expression sets error first, then returns the empty optional; the checks below
      // use the same form.
      if (!read_integer(value, 0, 65535, number)) return error = "bad port " + value, std::nullopt;
      line.port = static_cast<int>(number);
    } else if (flag == "--data") {
      line.config.data_dir = value;
    } else if (flag == "--demo-password") {
      line.config.demo_password = value;
    } else if (flag == "--lease-seconds") {
      if (!read_integer(value, 1, 86400, number)) {
        return error = "bad lease length " + value, std::nullopt;
      }
      line.config.lease_ms = number * 1000;
    } else if (flag == "--rate-limit") {
      if (!read_integer(value, 0, 1000000, number)) {
        return error = "bad rate limit " + value, std::nullopt;
      }
      line.config.rate_limit_per_minute = static_cast<int>(number);
    } else if (flag == "--token-ttl-hours") {
      if (!read_integer(value, 1, 24 * 365, number)) {
        return error = "bad token lifetime " + value, std::nullopt;
      }
      // number is a long long, so the upper limit of 8760 hours gives 31,536,000,000 ms without
      // overflow, though that is more than 32 bits hold.
      line.config.token_ttl_ms = number * 3600 * 1000;
    } else if (flag == "--latest-client-version") {
      if (!is_version(value)) return error = "bad client version " + value, std::nullopt;
      line.config.latest_client_version = value;
    } else if (flag == "--client-download-url") {
      // Not echoed: the part before the @ may be a password.
      if (has_credentials(value)) {
        return error = "the download address must not hold a user name or password", std::nullopt;
      }
      // Comes after the credentials test because this message repeats the address.
      if (!is_web_address(value)) return error = "bad download address " + value, std::nullopt;
      line.config.client_download_url = value;
    } else if (flag == "--task-types") {
      if (!read_types(value, line.config.task_types)) {
        return error = "bad task types " + value, std::nullopt;
      }
    } else if (flag == "--client-release-notes") {
      if (value.size() > 4096) return error = "release notes longer than 4096 bytes", std::nullopt;
      line.config.client_release_notes = value;
    } else {
      error = "unknown argument " + flag;
      return std::nullopt;
    }
  }
  if (!line.help && line.config.data_dir.empty()) {
    error = "--data DIR is required";
    return std::nullopt;
  }
  // An empty password differs from none: only when unset may main still take one from the
  // environment.
  if (line.config.demo_password && line.config.demo_password->empty()) {
    error = "--demo-password must not be empty";
    return std::nullopt;
  }
  return line;
}

}  // namespace zeq::service
