// Any sign-in reply body: it is either refused with the unreadable-reply text
// or read into a record that, written back as JSON, reads the same again.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "api_client/wire.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace zeq::api_client;
  const std::string_view body(reinterpret_cast<const char*>(data), size);
  LoginResponse response;
  try {
    response = read_login_response(body);
  } catch (const ApiError& e) {
    if (!std::string_view(e.what()).starts_with(unreadable_reply_prefix)) __builtin_trap();
    return 0;
  }
  const std::string written = to_json(response).dump();
  if (read_login_response(written) != response) __builtin_trap();
  return 0;
}
