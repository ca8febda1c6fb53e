// A bound on how deeply JSON from outside (the service, the page) may nest.
// Copying and writing a JSON value recurse once per level, so a value nested
// some ten thousand levels deep would overflow a thread's stack.
#pragma once

#include <cstddef>
#include <string_view>

namespace zeq::api_client {

inline constexpr std::size_t max_json_nesting = 256;

// Whether the arrays and objects of `json_text` nest deeper than `levels`.
// Brackets inside strings do not count; the text need not be valid JSON.
bool nests_deeper_than(std::string_view json_text, std::size_t levels);

}  // namespace zeq::api_client
