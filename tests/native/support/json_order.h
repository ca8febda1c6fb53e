// Checks on JSON text as it was written, before any parser reorders it.
#pragma once

#include <nlohmann/json.hpp>

#include <string>
#include <vector>

namespace zeq::testing {

// Keys of every object in `text`, at any depth, whose keys are not in
// ascending byte order; empty when all are.
inline std::vector<std::string> unordered_objects(const std::string& text) {
  std::vector<std::string> unordered;
  const auto walk = [&](const auto& self, const nlohmann::ordered_json& value) -> void {
    if (value.is_object()) {
      std::string previous;
      bool first = true;
      for (const auto& [key, child] : value.items()) {
        if (!first && !(previous < key)) unordered.push_back(previous + " before " + key);
        previous = key;
        first = false;
        self(self, child);
      }
    } else if (value.is_array()) {
      for (const auto& child : value) self(self, child);
    }
  };
  walk(walk, nlohmann::ordered_json::parse(text));
  return unordered;
}

}  // namespace zeq::testing
