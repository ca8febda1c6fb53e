/*
 * Turns a posted message into a checked call in two stages. parse_call settles the outer shape, a
 * command name and an object of arguments, without knowing which arguments a command takes. The
 * bind functions then pick out the named ones by type. Both stages report bad input by throwing
 * CallRejected.
 */
#include "bridge/call.h"

#include "api_client/json_nesting.h"

namespace zeq::bridge {

Call parse_call(std::string_view message_json) {
  // Counted on the raw text, so a message nested too deeply is refused before a JSON value is
  // built from it.
  if (api_client::nests_deeper_than(message_json, api_client::max_json_nesting)) {
    throw CallRejected("the bridge message nests deeper than " + std::to_string(api_client::max_json_nesting) +
                       " levels");
  }
  nlohmann::json message;
  try {
    message = nlohmann::json::parse(message_json);
  } catch (const nlohmann::json::exception& e) {
    // Parse errors are rethrown as CallRejected, so callers have one exception type to handle.
    throw CallRejected(std::string("the bridge message is not JSON: ") + e.what());
  }
  if (!message.is_object()) throw CallRejected("the bridge message is not an object with `cmd` and `args`");

  const auto command = message.find("cmd");
  if (command == message.end() || !command->is_string()) {
    throw CallRejected("the bridge message has no command name in `cmd`");
  }
  Call call{command->get<std::string>(), nlohmann::json::object()};

  const auto arguments = message.find("args");
  if (arguments == message.end() || arguments->is_null()) return call;
  if (!arguments->is_object()) {
    throw CallRejected("invalid args for command " + call.command + ": expected an object of named arguments, got " +
                       arguments->type_name());
  }
  call.arguments = *arguments;
  return call;
}

namespace {

// is_kind points to one of the JSON type tests, which lets both bind functions share these checks.
// The returned reference points into call.arguments and is good only while that object lives
// unchanged.
const nlohmann::json& argument(const Call& call, const std::string& name, bool (nlohmann::json::*is_kind)() const noexcept,
                               const char* kind) {
  const auto value = call.arguments.find(name);
  if (value == call.arguments.end()) {
    throw CallRejected("command " + call.command + " missing required key " + name);
  }
  if (!((*value).*is_kind)()) {
    throw CallRejected("invalid args `" + name + "` for command `" + call.command + "`: expected " + kind + ", got " +
                       value->type_name());
  }
  return *value;
}

}  // namespace

// On return every requested name is in the map; BoundCall::text relies on this, as it does not
// check its lookup.
BoundArguments bind_text_arguments(const Call& call, const std::vector<std::string>& names) {
  BoundArguments bound;
  for (const auto& name : names) {
    bound.emplace(name, argument(call, name, &nlohmann::json::is_string, "a string").get<std::string>());
  }
  return bound;
}

BoundFlags bind_flag_arguments(const Call& call, const std::vector<std::string>& names) {
  BoundFlags bound;
  for (const auto& name : names) {
    bound.emplace(name, argument(call, name, &nlohmann::json::is_boolean, "a boolean").get<bool>());
  }
  return bound;
}

}  // namespace zeq::bridge
