// A child program started in a session of its own, spoken to over one socket
// that is its standard input and output, and ended with its whole process
// group. The task workers' launcher is one (launcher.h).
#pragma once

#include <sys/socket.h>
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

class SessionProcess {
 public:
  // Starts `command` (the program, then its arguments) with a socket of
  // `socket_type` (SOCK_STREAM, SOCK_SEQPACKET) as its standard input and
  // output. In the child, before the program runs:
  //  - setsid(), so that the child's autogroup is its own and can be given
  //    nice 19 through /proc/self/autogroup: with autogroups on, sessions
  //    share the processor by their autogroups' weights whatever the policy
  //    of the tasks inside, and whatever the child starts stays in it;
  //  - no core files: a crash is reported, and the core of a large heap would
  //    only fill the disk;
  //  - SIGKILL when the calling thread ends (PR_SET_PDEATHSIG): the child
  //    never outlives the host, even stopped. Call this from a thread that
  //    lives as long as the child should.
  // Throws StartFailed when the program cannot be run.
  static std::unique_ptr<SessionProcess> start(const std::vector<std::string>& command, int socket_type = SOCK_STREAM);

  // Kills and reaps the child if that was not done.
  ~SessionProcess();
  SessionProcess(const SessionProcess&) = delete;
  SessionProcess& operator=(const SessionProcess&) = delete;

  pid_t pid() const { return pid_; }
  // The host's end of the socket.
  int channel() const { return channel_; }

  // Whether the child has ended (it is not reaped by asking).
  bool has_ended() const;
  // Sends SIGKILL to the child's process group, waits for the child and
  // returns its wait status. A child that ended already keeps the status it
  // ended with.
  int end();

 private:
  SessionProcess(pid_t pid, int channel) : pid_(pid), channel_(channel) {}

  pid_t pid_;
  int channel_;
  std::optional<int> wait_status_;
};

// Starting a program in a forked child, which tells the parent through a
// close-on-exec pipe whether the program ran.
namespace exec_handshake {
// In the child (async-signal-safe): makes `channel` its standard input and
// output; false when that failed.
bool take_standard_io(int channel);
// In the child: hands errno to the parent through the pipe and exits 127.
[[noreturn]] void fail(int status_fd);
// In the parent: waits until the child's program runs (0) or could not run
// (the child's errno), and closes `status_fd`.
int wait(int status_fd);
}  // namespace exec_handshake

// The text a task fails with when its worker ended without answering, e.g.
// "任务进程异常退出（信号 11）".
std::string describe_end(int wait_status);

// The processor time (user and system, all threads) process `pid` has used,
// read from /proc/<pid>/stat; nothing when it cannot be read.
std::optional<double> process_cpu_seconds(pid_t pid);

}  // namespace zeq::worker
