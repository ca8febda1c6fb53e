#include "worker/worker_main.h"

#include <errno.h>
#include <pthread.h>
#include <signal.h>
#include <sys/resource.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <new>
#include <optional>
#include <sstream>
#include <string>
#include <system_error>
#include <utility>

#include "worker/frames.h"
#include "worker/test_hooks.h"

namespace zeq::worker {

namespace {

double own_cpu_seconds() {
  timespec now{};
  ::clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &now);
  return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) / 1e9;
}

// The writable private memory the worker holds now (what RLIMIT_DATA counts),
// from VmData in /proc/self/status; nothing when it cannot be read.
std::optional<std::int64_t> data_bytes() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("VmData:", 0) != 0) continue;
    std::istringstream fields(line.substr(7));
    std::int64_t kib = 0;
    if (fields >> kib) return kib * 1024;
  }
  return std::nullopt;
}

std::size_t thread_stack_bytes() {
  std::size_t bytes = 8u << 20;
  pthread_attr_t defaults;
  if (::pthread_getattr_default_np(&defaults) == 0) {
    ::pthread_attr_getstacksize(&defaults, &bytes);
    ::pthread_attr_destroy(&defaults);
  }
  return bytes;
}

// Bounds what one task may allocate, for as long as it runs: RLIMIT_DATA is
// set to what the worker holds already plus the task's bound, plus the stacks
// of the threads it may start (glibc maps each thread's stack as writable
// private memory, counted whether used or not). The worker's own share is
// large and not the task's doing: the program's libraries reserve well over
// 100 MiB of it while loading.
class MemoryBound {
 public:
  MemoryBound(std::int64_t task_bytes, int threads) {
    const auto held = task_bytes > 0 ? data_bytes() : std::nullopt;
    if (!held || ::getrlimit(RLIMIT_DATA, &before_) != 0) return;
    const auto bound = static_cast<rlim_t>(*held + task_bytes) + static_cast<rlim_t>(threads - 1) * thread_stack_bytes();
    rlimit during = before_;
    during.rlim_cur = before_.rlim_max == RLIM_INFINITY ? bound : std::min(bound, before_.rlim_max);
    set_ = ::setrlimit(RLIMIT_DATA, &during) == 0;
  }
  ~MemoryBound() {
    if (set_) ::setrlimit(RLIMIT_DATA, &before_);
  }
  MemoryBound(const MemoryBound&) = delete;
  MemoryBound& operator=(const MemoryBound&) = delete;

 private:
  rlimit before_{};
  bool set_ = false;
};

bool out_of_memory(const std::system_error& e) {
  // A thread that cannot get its stack under the bound fails with EAGAIN.
  return e.code() == std::errc::resource_unavailable_try_again || e.code() == std::errc::not_enough_memory;
}

Reply failed(std::uint64_t id, std::string error) {
  Reply reply;
  reply.id = id;
  reply.error = std::move(error);
  return reply;
}

Reply run(const Registry& workloads, const Request& request, const std::atomic<bool>& stop) {
  const Workload* workload = workloads.find(request.type);
  if (!workload) return failed(request.id, "不支持的任务类型: " + request.type);
  Reply reply = failed(request.id, "");
  const auto started = std::chrono::steady_clock::now();
  const double cpu_at_start = own_cpu_seconds();
  try {
    const MemoryBound bound(request.memory_bytes, request.threads);
    reply.result = (*workload)(request.params, WorkContext{.threads = request.threads, .stop = &stop});
    reply.ok = true;
  } catch (const std::bad_alloc&) {
    reply.error = "任务内存不足";
    reply.out_of_memory = true;
  } catch (const workloads::Stopped&) {
    reply.error = "任务已取消";
  } catch (const std::system_error& e) {
    reply.error = e.what();
    reply.out_of_memory = out_of_memory(e);
  } catch (const std::exception& e) {
    reply.error = e.what();
  } catch (...) {
  }
  if (!reply.ok && reply.error.empty()) reply.error = "任务执行失败";
  reply.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  reply.cpu_seconds = own_cpu_seconds() - cpu_at_start;
  return reply;
}

// The reply's line; a result that cannot travel fails the task instead.
std::string reply_line(Reply reply) {
  try {
    std::string line = encode(reply);
    if (line.size() <= max_frame_bytes) return line;
    reply = failed(reply.id, "任务结果过大");
  } catch (const FrameError&) {
    reply = failed(reply.id, "任务结果无效");
  } catch (const std::bad_alloc&) {
    reply = failed(reply.id, "任务内存不足");
    reply.out_of_memory = true;
  }
  reply.result = nullptr;
  return encode(reply);
}

bool write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t written = ::write(fd, bytes.data(), bytes.size());
    if (written < 0 && errno == EINTR) continue;
    if (written <= 0) return false;
    bytes.remove_prefix(static_cast<std::size_t>(written));
  }
  return true;
}

std::atomic<bool> stop_requested{false};

extern "C" void on_stop_signal(int) { stop_requested.store(true, std::memory_order_relaxed); }

}  // namespace

int serve(const Registry& workloads, int in_fd, int out_fd, const std::atomic<bool>& stop) {
  LineBuffer lines;
  std::string chunk(64 * 1024, '\0');
  try {
    while (true) {
      while (auto line = lines.next_line()) {
        // A blank line is no frame: someone typing at the worker pressed enter.
        if (line->find_first_not_of(" \t\r") == std::string::npos) continue;
        const Request request = parse_request(*line);
        if (!write_all(out_fd, reply_line(run(workloads, request, stop)) + '\n')) {
          std::fprintf(stderr, "zeq worker: cannot write a reply: %s\n", std::strerror(errno));
          return worker_io_failed;
        }
      }
      if (stop.load(std::memory_order_relaxed)) return 0;
      const ssize_t got = ::read(in_fd, chunk.data(), chunk.size());
      if (got < 0 && errno == EINTR) continue;
      if (got < 0) {
        std::fprintf(stderr, "zeq worker: cannot read requests: %s\n", std::strerror(errno));
        return worker_io_failed;
      }
      if (got == 0) {
        if (lines.empty()) return 0;
        throw FrameError("the input ended inside a frame");
      }
      lines.append(std::string_view(chunk.data(), static_cast<std::size_t>(got)));
    }
  } catch (const FrameError& e) {
    std::fprintf(stderr, "zeq worker: malformed task frame: %s\n", e.what());
    return worker_malformed_frame;
  }
}

int worker_main(Registry workloads) {
  const char* hooks = std::getenv("ZEQ_WORKER_TEST_HOOKS");
  if (hooks && std::strcmp(hooks, "1") == 0) add_test_hooks(workloads);
  // Without SA_RESTART, so that a worker waiting for its next request wakes
  // and ends.
  struct sigaction on_stop{};
  on_stop.sa_handler = on_stop_signal;
  sigemptyset(&on_stop.sa_mask);
  ::sigaction(SIGTERM, &on_stop, nullptr);
  ::sigaction(SIGINT, &on_stop, nullptr);
  return serve(workloads, STDIN_FILENO, STDOUT_FILENO, stop_requested);
}

}  // namespace zeq::worker
