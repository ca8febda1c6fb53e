/*
 * Looks up the workload for a task type and runs it in the calling thread's context object with
 * the requested thread count; exceptions reach the caller.
 */
#include "reference_worker.h"

#include "workloads/catalogue.h"

#include <stdexcept>
#include <string>

namespace zeq::service {

nlohmann::json reference_result(std::string_view type, const nlohmann::json& params,
                                int threads) {
  const workloads::WorkloadFunction run = workloads::find_workload(type);
  if (!run) throw std::invalid_argument("unknown workload type " + std::string(type));
  workloads::WorkContext context;
  context.threads = threads;
  return run(params, context);
}

}  // namespace zeq::service
