// One call from page script as the bridge reads it: the command name and the
// object of named arguments, and the binding of those arguments by key and type.
#pragma once

#include <map>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace zeq::bridge {

// A call the bridge turns away before any command runs; what() is the text
// the page's promise rejects with.
class CallRejected : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

struct Call {
  std::string command;
  nlohmann::json arguments;  // always an object
};

// Reads the posted value {cmd, args}. Absent or null args count as no arguments.
Call parse_call(std::string_view message_json);

// Arguments are texts or true/false flags.
using BoundArguments = std::map<std::string, std::string, std::less<>>;
using BoundFlags = std::map<std::string, bool, std::less<>>;

// Takes each of `names` from the call's arguments; keys not named are ignored.
// Throws CallRejected naming the command and the argument that is missing or
// not a text.
BoundArguments bind_text_arguments(const Call& call, const std::vector<std::string>& names);

// The same for true/false arguments: 1, "true" or null are not flags.
BoundFlags bind_flag_arguments(const Call& call, const std::vector<std::string>& names);

// What a command body receives: its texts and flags, each present.
struct BoundCall {
  BoundArguments texts;
  BoundFlags flags;
  const std::string& text(std::string_view name) const { return texts.find(name)->second; }
  bool flag(std::string_view name) const { return flags.find(name)->second; }
};

}  // namespace zeq::bridge
