/*
 * Measures nesting in one pass over the raw text, with no recursion of its own, so the answer is
 * there before a parser builds any value.
 */
#include "api_client/json_nesting.h"

namespace zeq::api_client {

bool nests_deeper_than(std::string_view json_text, std::size_t levels) {
  std::size_t depth = 0;
  bool in_string = false;
  bool escaped = false;
  for (const char c : json_text) {
    if (in_string) {
      if (escaped) {
        escaped = false;
      } else if (c == '\\') {
        escaped = true;
      } else if (c == '"') {
        in_string = false;
      }
      continue;
    }
    if (c == '"') {
      in_string = true;
    } else if (c == '[' || c == '{') {
      // With `levels` at 2, "[[" passes and a third "[" returns true, leaving the rest unread.
      if (++depth > levels) return true;
    } else if ((c == ']' || c == '}') && depth > 0) {
      --depth;
    }
  }
  return false;
}

}  // namespace zeq::api_client
