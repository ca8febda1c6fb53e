#include "worker/task_runner.h"

#include <errno.h>
#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <utility>

#include "worker/frames.h"

namespace zeq::worker {

using Clock = std::chrono::steady_clock;

// Wakes a running task's wait for its worker, on cancellation or shutdown:
// an eventfd polled beside the worker's socket.
class Wake {
 public:
  Wake() : fd_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}
  ~Wake() {
    if (fd_ >= 0) ::close(fd_);
  }
  Wake(const Wake&) = delete;
  Wake& operator=(const Wake&) = delete;

  bool usable() const { return fd_ >= 0; }
  int fd() const { return fd_; }
  void ring() const { (void)!::eventfd_write(fd_, 1); }
  void drain() const {
    eventfd_t rung;
    (void)::eventfd_read(fd_, &rung);
  }

 private:
  int fd_;
};

namespace {

// How often the processor share is measured and the workers paused or let run.
constexpr auto share_tick = std::chrono::milliseconds(100);

WorkerLimits sanitized(WorkerLimits limits) {
  limits.threads = std::clamp(limits.threads, 1, max_task_threads);
  limits.memory_bytes = std::max<std::int64_t>(limits.memory_bytes, 0);
  limits.cpu_percent = std::clamp(limits.cpu_percent, 1, 100);
  limits.concurrency = std::max(limits.concurrency, 1);
  return limits;
}

// How one request to a worker ended.
struct Exchange {
  enum class End { replied, timed_out, cancelled, hung_up, garbled };
  End end;
  Reply reply;     // when replied
  double seconds;  // since the request was sent
};

int poll_timeout(Clock::duration left) {
  // A long limit is waited for in steps; the loop looks at the clock again.
  constexpr auto longest = std::chrono::hours(1);
  return static_cast<int>(std::chrono::ceil<std::chrono::milliseconds>(std::min<Clock::duration>(left, longest)).count());
}

// Sends the request line and waits for the one reply line, the time limit,
// a cancellation or the worker's end, whichever comes first.
Exchange talk(const WorkerProcess& worker, std::string_view line, std::uint64_t id,
              std::chrono::milliseconds time_limit, const std::stop_token& cancel, const std::atomic<bool>& stopping,
              const Wake& wake) {
  const auto started = Clock::now();
  const auto ended = [&](Exchange::End end, Reply reply = {}) {
    return Exchange{end, std::move(reply), std::chrono::duration<double>(Clock::now() - started).count()};
  };
  LineBuffer replies;
  std::string chunk(64 * 1024, '\0');
  std::size_t sent = 0;
  while (true) {
    if (cancel.stop_requested() || stopping.load()) return ended(Exchange::End::cancelled);
    int timeout = -1;
    if (time_limit.count() > 0) {
      const auto left = started + time_limit - Clock::now();
      if (left <= Clock::duration::zero()) return ended(Exchange::End::timed_out);
      timeout = poll_timeout(left);
    }
    const short sending = sent < line.size() ? POLLOUT : 0;
    pollfd watched[2] = {{worker.channel(), static_cast<short>(POLLIN | sending), 0}, {wake.fd(), POLLIN, 0}};
    if (::poll(watched, 2, timeout) < 0) {
      if (errno == EINTR) continue;
      return ended(Exchange::End::garbled);
    }
    if (watched[1].revents & POLLIN) {
      wake.drain();
      continue;
    }
    if (watched[0].revents & POLLOUT) {
      const ssize_t written = ::send(worker.channel(), line.data() + sent, line.size() - sent, MSG_NOSIGNAL | MSG_DONTWAIT);
      if (written > 0) sent += static_cast<std::size_t>(written);
      if (written < 0 && errno != EAGAIN && errno != EINTR) return ended(Exchange::End::hung_up);
    }
    if (!(watched[0].revents & (POLLIN | POLLHUP | POLLERR))) continue;
    const ssize_t got = ::recv(worker.channel(), chunk.data(), chunk.size(), MSG_DONTWAIT);
    if (got == 0) return ended(Exchange::End::hung_up);
    if (got < 0) {
      if (errno == EAGAIN || errno == EINTR) continue;
      return ended(Exchange::End::hung_up);
    }
    try {
      replies.append(std::string_view(chunk.data(), static_cast<std::size_t>(got)));
      const auto reply_line = replies.next_line();
      if (!reply_line) continue;
      Reply reply = parse_reply(*reply_line);
      // One reply, to this request, after all of it was read: anything else
      // means the worker is not following the conversation.
      if (reply.id != id || !replies.empty() || sent < line.size()) return ended(Exchange::End::garbled);
      return ended(Exchange::End::replied, std::move(reply));
    } catch (const FrameError&) {
      return ended(Exchange::End::garbled);
    }
  }
}

TaskOutcome failed(std::string_view error) {
  TaskOutcome outcome;
  outcome.error = error;
  return outcome;
}

}  // namespace

std::string memory_exceeded_text(std::int64_t memory_bytes) {
  if (memory_bytes <= 0) return "任务内存不足";
  return "任务内存超出限制（上限 " + std::to_string(memory_bytes >> 20) + " MB）";
}

TaskRunner::TaskRunner(WorkerLimits limits, std::vector<std::string> command, CpuClock cpu_clock,
                       std::string launcher_program)
    : command_(std::move(command)),
      launcher_program_(launcher_program.empty() && !command_.empty() ? command_.front() : std::move(launcher_program)),
      cpu_clock_(std::move(cpu_clock)),
      machine_cores_(std::max(1u, std::thread::hardware_concurrency())),
      limits_(sanitized(limits)),
      supervisor_([this] { supervise(); }) {}

TaskRunner::~TaskRunner() {
  shutdown();
  {
    std::unique_lock lock(mutex_);
    turns_.wait(lock, [&] { return callers_ == 0; });
    supervisor_exit_ = true;
  }
  supervisor_wake_.notify_all();
  supervisor_.join();
}

void TaskRunner::set_limits(WorkerLimits limits) {
  Workers to_end;
  {
    std::lock_guard lock(mutex_);
    limits_ = sanitized(limits);
    trim_idle(to_end);
  }
  turns_.notify_all();
  supervisor_wake_.notify_all();
  end_workers(to_end);
}

WorkerLimits TaskRunner::limits() const {
  std::lock_guard lock(mutex_);
  return limits_;
}

std::size_t TaskRunner::queued() const {
  std::lock_guard lock(mutex_);
  return queue_.size();
}

std::vector<pid_t> TaskRunner::worker_pids() const {
  std::lock_guard lock(mutex_);
  std::vector<pid_t> pids;
  for (const auto& [pid, watched] : watched_) pids.push_back(pid);
  return pids;
}

void TaskRunner::shutdown() {
  Workers to_end;
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
    for (const Wake* wake : running_wakes_) wake->ring();
    trim_idle(to_end);
  }
  turns_.notify_all();
  end_workers(to_end);
}

TaskOutcome TaskRunner::run(const TaskRequest& task, std::stop_token cancel) {
  {
    std::lock_guard lock(mutex_);
    ++callers_;
  }
  TaskOutcome outcome = queue_and_run(task, cancel);
  // Under the lock to the end: once it is let go, the destructor may go on.
  std::lock_guard lock(mutex_);
  --callers_;
  turns_.notify_all();
  return outcome;
}

TaskOutcome TaskRunner::queue_and_run(const TaskRequest& task, const std::stop_token& cancel) {
  Workers to_end;
  std::unique_ptr<WorkerProcess> worker;
  WorkerLimits limits;
  bool started = false;
  std::uint64_t id = 0;
  {
    std::unique_lock lock(mutex_);
    // A NaN key would break the queue's order.
    const Ticket ticket{std::isnan(task.priority) ? 0 : task.priority, arrivals_++};
    queue_.insert(ticket);
    const bool turn = turns_.wait(lock, cancel, [&] {
      return stopping_ || (queue_.begin()->arrival == ticket.arrival && busy_ < limits_.concurrency);
    });
    queue_.erase(ticket);
    started = turn && !stopping_;
    if (started) {
      id = ++started_;
      ++busy_;
      limits = limits_;
      worker = take_idle(to_end);
    }
    trim_idle(to_end);
  }
  // The next ticket may be at the head now, and find a free slot.
  turns_.notify_all();
  end_workers(to_end);
  if (!started) return failed(cancelled_text);
  supervisor_wake_.notify_all();
  TaskOutcome outcome = run_on(worker, task, limits, id, cancel);
  outcome.start_order = id;
  {
    std::lock_guard lock(mutex_);
    --busy_;
    if (worker) idle_.push_back(std::move(worker));
    trim_idle(to_end);
  }
  turns_.notify_all();
  end_workers(to_end);
  return outcome;
}

TaskOutcome TaskRunner::run_on(std::unique_ptr<WorkerProcess>& worker, const TaskRequest& task,
                               const WorkerLimits& limits, std::uint64_t id, const std::stop_token& cancel) {
  // Copying the parameters into the frame recurses once per level.
  if (nests_deeper_than(task.params, max_frame_nesting)) return failed(bad_params_text);
  std::string line;
  try {
    line = encode(Request{id, task.type, task.params, limits.threads, limits.memory_bytes}) + '\n';
  } catch (const FrameError&) {
  }
  if (line.empty() || line.size() > max_frame_bytes) return failed(bad_params_text);

  const Wake wake;
  if (!wake.usable()) return failed(start_failed_text);
  if (!worker) {
    Spawned spawned = spawn();
    if (!spawned.worker) {
      if (stopping_) return failed(cancelled_text);
      std::fprintf(stderr, "zeq: cannot start a task worker: %s\n", spawned.failure.c_str());
      return failed(start_failed_text);
    }
    worker = std::move(spawned.worker);
  }
  {
    std::lock_guard lock(mutex_);
    running_wakes_.insert(&wake);
  }
  Exchange exchange = [&] {
    const std::stop_callback on_cancel(cancel, [&wake] { wake.ring(); });
    return talk(*worker, line, id, task.time_limit, cancel, stopping_, wake);
  }();
  {
    std::lock_guard lock(mutex_);
    running_wakes_.erase(&wake);
  }

  TaskOutcome outcome = failed("");
  outcome.worker_pid = worker->pid();
  outcome.seconds = exchange.seconds;
  const auto retire = [&] {
    forget(worker->pid());
    const int status = worker->end();
    worker.reset();
    return status;
  };
  switch (exchange.end) {
    case Exchange::End::replied:
      outcome.ok = exchange.reply.ok;
      outcome.result = std::move(exchange.reply.result);
      outcome.error = std::move(exchange.reply.error);
      outcome.seconds = exchange.reply.seconds;
      outcome.cpu_seconds = exchange.reply.cpu_seconds;
      // The worker's heap may be left in pieces; the next task gets a fresh one.
      if (!outcome.ok && exchange.reply.out_of_memory) {
        outcome.error = memory_exceeded_text(limits.memory_bytes);
        retire();
      }
      break;
    case Exchange::End::timed_out:
      retire();
      outcome.error = timed_out_text;
      break;
    case Exchange::End::cancelled:
      retire();
      outcome.error = cancelled_text;
      break;
    case Exchange::End::hung_up:
      outcome.error = describe_end(retire());
      break;
    case Exchange::End::garbled:
      retire();
      outcome.error = garbled_text;
      break;
  }
  return outcome;
}

TaskRunner::Spawned TaskRunner::spawn() {
  // The supervisor starts the launcher and through it every worker: they die
  // with the thread that started the launcher (PR_SET_PDEATHSIG), and the
  // supervisor lives as long as the runner, while the threads calling run()
  // may come and go.
  auto order = std::make_shared<std::promise<Spawned>>();
  auto done = order->get_future();
  {
    std::lock_guard lock(mutex_);
    spawn_orders_.push_back(std::move(order));
  }
  supervisor_wake_.notify_all();
  return done.get();
}

void TaskRunner::supervise() {
  std::unique_lock lock(mutex_);
  while (true) {
    while (!spawn_orders_.empty()) {
      const auto order = spawn_orders_.front();
      spawn_orders_.erase(spawn_orders_.begin());
      lock.unlock();
      Spawned spawned;
      try {
        // A launcher that went, with its workers, is replaced by a new one.
        if (!launcher_ || !launcher_->usable()) launcher_ = Launcher::start(launcher_program_, command_);
        spawned.worker = launcher_->spawn();
      } catch (const std::exception& e) {
        spawned.failure = e.what();
      }
      lock.lock();
      if (spawned.worker) watched_[spawned.worker->pid()] = {};
      order->set_value(std::move(spawned));
    }
    if (supervisor_exit_) return;
    // Metered whenever a task runs, at any share: what the workers use while
    // the share is the whole machine must be accounted for too, or it would
    // count against a lower share set later.
    if (busy_ > 0) {
      meter_processor_share();
      supervisor_wake_.wait_for(lock, share_tick, [&] { return supervisor_exit_ || !spawn_orders_.empty(); });
    } else {
      // Idle workers use no processor. What a task overdrew is still repaid:
      // the next task's workers pause until the credit has come back.
      resume_all();
      supervisor_wake_.wait(lock, [&] { return supervisor_exit_ || !spawn_orders_.empty() || busy_ > 0; });
    }
  }
}

void TaskRunner::meter_processor_share() {
  for (auto& [pid, watched] : watched_) {
    const auto used = cpu_clock_(pid);
    if (!used) continue;
    if (*used > watched.cpu_seconds) workers_cpu_seconds_ += *used - watched.cpu_seconds;
    watched.cpu_seconds = *used;
  }
  const double allowed = limits_.cpu_percent / 100.0 * machine_cores_;
  const bool over = duty_cycle_.should_pause(Clock::now(), workers_cpu_seconds_, allowed);
  // The whole machine is never overdrawn but for the coarseness of /proc.
  const bool pause = over && limits_.cpu_percent < 100;
  for (auto& [pid, watched] : watched_) {
    if (watched.paused == pause) continue;
    launcher_->signal(pid, pause ? SIGSTOP : SIGCONT);
    watched.paused = pause;
    if (pause) ++pauses_;
  }
}

void TaskRunner::resume_all() {
  for (auto& [pid, watched] : watched_) {
    if (!watched.paused) continue;
    launcher_->signal(pid, SIGCONT);
    watched.paused = false;
  }
}

std::unique_ptr<WorkerProcess> TaskRunner::take_idle(Workers& to_end) {
  while (!idle_.empty()) {
    auto worker = std::move(idle_.back());
    idle_.pop_back();
    if (!worker->has_ended()) return worker;
    to_end.push_back(std::move(worker));
  }
  return nullptr;
}

void TaskRunner::trim_idle(Workers& to_end) {
  const bool keep_none = stopping_ || (limits_.release_memory_when_idle && queue_.empty());
  const std::size_t keep = keep_none ? 0 : static_cast<std::size_t>(std::max(limits_.concurrency - busy_, 0));
  while (idle_.size() > keep) {
    to_end.push_back(std::move(idle_.back()));
    idle_.pop_back();
  }
}

void TaskRunner::end_workers(Workers& workers) {
  for (const auto& worker : workers) forget(worker->pid());
  workers.clear();
}

void TaskRunner::forget(pid_t pid) {
  std::lock_guard lock(mutex_);
  watched_.erase(pid);
}

}  // namespace zeq::worker
