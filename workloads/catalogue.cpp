/*
 * Maps a task type's name to the function that runs it, and lists the same eight names separately
 * because the map sorts its keys and loses their order. A new type has to be entered in both.
 */
#include "workloads/catalogue.h"

#include <map>

#include "workloads/image.h"
#include "workloads/neural.h"
#include "workloads/plain.h"
#include "workloads/video.h"

namespace zeq::workloads {

namespace {

// std::less<> lets find() compare a string_view directly, without building a std::string for each
// lookup. The function-local static is built once, on the first call, even with several threads.
const std::map<std::string, WorkloadFunction, std::less<>>& table() {
  static const std::map<std::string, WorkloadFunction, std::less<>> workloads = {
      {"image_processing", run_image_processing}, {"data_analysis", run_data_analysis},
      {"ai_inference", run_ai_inference},         {"video_encoding", run_video_encoding},
      {"model_training", run_model_training},     {"compute", run_compute},
      {"hash_calculation", run_hash_calculation}, {"data_compression", run_data_compression},
  };
  return workloads;
}

}  // namespace

const std::vector<std::string>& task_types() {
  static const std::vector<std::string> types = {"image_processing", "data_analysis",    "ai_inference",
                                                 "video_encoding",   "model_training",   "compute",
                                                 "hash_calculation", "data_compression"};
  return types;
}

WorkloadFunction find_workload(std::string_view type) {
  const auto it = table().find(type);
  return it == table().end() ? nullptr : it->second;
}

}  // namespace zeq::workloads
