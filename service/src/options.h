// The command line of zeq-service.
#pragma once

#include "config.h"

#include <optional>
#include <string>
#include <vector>

namespace zeq::service {

struct CommandLine {
  ServiceConfig config;
  int port = 8790;
  bool help = false;
};

// Empty with `error` set when the arguments cannot be used.
std::optional<CommandLine> parse_command_line(const std::vector<std::string>& args,
                                              std::string& error);

extern const char* const kUsage;

}  // namespace zeq::service
