// The result a correct node reports for a task, computed without the waits the
// client adds. The tests and the benchmark submit these as an honest node would.
#pragma once

#include <nlohmann/json.hpp>

#include <string_view>

namespace zeq::service {

nlohmann::json reference_result(std::string_view type, const nlohmann::json& params);

}  // namespace zeq::service
