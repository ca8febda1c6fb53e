// The worker side: the program started as `zeq-edge-dorvan --worker` reads
// task requests on its standard input and answers each on its standard output
// (frames.h), one task at a time, until its input ends.
#pragma once

#include <atomic>

#include "worker/registry.h"

namespace zeq::worker {

// Exit statuses of a worker, besides 0 when its input ended.
inline constexpr int worker_io_failed = 1;
inline constexpr int worker_malformed_frame = 2;

// Answers the requests read from `in_fd` on `out_fd` until the input ends,
// `stop` is set while waiting for a request, or a frame cannot be read (the
// reason goes to stderr). Returns the exit status.
int serve(const Registry& workloads, int in_fd, int out_fd, const std::atomic<bool>& stop);

// The worker mode's entry: adds the test hooks when ZEQ_WORKER_TEST_HOOKS=1,
// lets SIGTERM ask the running workload to stop, and serves standard input.
int worker_main(Registry workloads);

}  // namespace zeq::worker
