// Any text posted by page script: the bridge either rejects it with a text or
// binds exactly the named text arguments; it never crashes or throws anything else.
#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

#include "bridge/call.h"
#include "bridge/capability.h"

namespace {

using zeq::bridge::CallRejected;

// The argument lists of the commands and the opener's operations.
const std::vector<std::vector<std::string>> argument_lists = {
    {"email", "password"}, {"username"}, {}, {"url"}, {"path"}};

void check_binding(const zeq::bridge::Call& call, const std::vector<std::string>& names) {
  zeq::bridge::BoundArguments bound;
  try {
    bound = zeq::bridge::bind_text_arguments(call, names);
  } catch (const CallRejected&) {
    return;
  }
  if (bound.size() != names.size()) __builtin_trap();
  for (const auto& [name, value] : bound) {
    if (call.arguments.at(name) != value) __builtin_trap();
  }
  if (const auto url = bound.find("url"); url != bound.end()) {
    (void)zeq::bridge::opener_scope_allows(url->second);
    (void)zeq::bridge::is_web_address(url->second);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view message(reinterpret_cast<const char*>(data), size);
  zeq::bridge::Call call;
  try {
    call = zeq::bridge::parse_call(message);
  } catch (const CallRejected&) {
    return 0;
  }
  if (!call.arguments.is_object()) __builtin_trap();
  for (const auto& names : argument_lists) check_binding(call, names);
  return 0;
}
