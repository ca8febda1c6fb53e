// Workloads that misbehave on purpose, for the tests that drive the real
// program: test.sleep {ms}, test.spin {ms} (processor time, on each of the
// task's threads), test.allocate {bytes} (each page touched), test.crash
// (SIGSEGV) and test.echo (its parameters back). A worker registers them only
// when ZEQ_WORKER_TEST_HOOKS=1 is set in its environment.
#pragma once

#include "worker/registry.h"

namespace zeq::worker {

void add_test_hooks(Registry& workloads);

}  // namespace zeq::worker
