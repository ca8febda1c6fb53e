// One task worker process as the host holds it: started in a session of its
// own at idle priority, spoken to over one socket that
// is the worker's standard input and output, and ended with its whole process
// group.
#pragma once

#include <sys/types.h>

#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace zeq::worker {

class StartFailed : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

class WorkerProcess {
 public:
  // Starts `command` (the program, then its arguments). In the child, before
  // the program runs:
  //  - setsid(), so that the worker's autogroup is its own and can be given
  //    nice 19 through /proc/self/autogroup: with autogroups on, sessions
  //    share the processor equally whatever the policy of the tasks inside;
  //  - SCHED_IDLE, or nice 19 where that is refused;
  //  - no core files: a crash is reported, and the core of a large heap would
  //    only fill the disk;
  //  - SIGKILL when the calling thread ends (PR_SET_PDEATHSIG): a worker
  //    never outlives the host, even stopped by the processor share. Call
  //    this from a thread that lives as long as the worker should.
  // Throws StartFailed when the program cannot be run.
  static std::unique_ptr<WorkerProcess> start(const std::vector<std::string>& command);

  // Kills and reaps the worker if that was not done.
  ~WorkerProcess();
  WorkerProcess(const WorkerProcess&) = delete;
  WorkerProcess& operator=(const WorkerProcess&) = delete;

  pid_t pid() const { return pid_; }
  // The host's end of the socket.
  int channel() const { return channel_; }

  // Whether the worker has ended (it is not reaped by asking).
  bool has_ended() const;
  // Sends SIGKILL to the worker's process group, waits for the worker and
  // returns its wait status. A worker that ended already keeps the status it
  // ended with.
  int end();

 private:
  WorkerProcess(pid_t pid, int channel) : pid_(pid), channel_(channel) {}

  pid_t pid_;
  int channel_;
  std::optional<int> wait_status_;
};

// The text a task fails with when its worker ended without answering, e.g.
// "任务进程异常退出（信号 11）".
std::string describe_end(int wait_status);

// The processor time (user and system, all threads) process `pid` has used,
// read from /proc/<pid>/stat; nothing when it cannot be read.
std::optional<double> process_cpu_seconds(pid_t pid);

}  // namespace zeq::worker
