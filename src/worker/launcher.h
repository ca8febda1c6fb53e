// The task workers all come from one launcher process, so that they share
// one session and with it one autogroup at nice 19. With autogroups on, the
// kernel first shares each processor among the autogroups that want it, by
// their weights, and a group's weight is spread over the processors it runs
// on: a worker in a group of its own was worth, on its processor, nearly a
// fifth of a foreground program that kept every processor busy. One group for
// all workers keeps their whole weight that of one nice-19 task.
//
// The launcher is the client's program started as `--worker-launcher <worker
// command>` in a session of its own (process.h), at normal priority so
// that it answers promptly; it uses no processor between requests. For each
// worker it forks and runs the worker command with the socket the host sent
// it as standard input and output, in a process group of its own, at
// SCHED_IDLE (else nice 19), to die with the launcher (PR_SET_PDEATHSIG). The
// launcher dies with the host's thread that started it.
//
// A worker's pid is the launcher's child, so the host cannot wait for it or
// signal it safely itself: the launcher keeps each ended worker unreaped,
// which keeps its pid from being reused, until the host has read its status
// and released it, and it signals only workers it has not released.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "worker/process.h"

namespace zeq::worker {

// What the host and the launcher send each other, one message per packet.
namespace launcher_wire {
enum class Kind : std::int32_t {
  spawn = 1,     // host: start a worker on the socket passed with this message
  signal,        // host: send `value` to worker `pid`'s process group
  release,       // host: worker `pid`'s status was read; reap it
  spawned,       // launcher: worker `pid` started
  spawn_failed,  // launcher: the worker could not start; `value` is the errno
  ended,         // launcher: worker `pid` ended with wait status `value`
  released,      // launcher: worker `pid` is reaped
};
struct Message {
  Kind kind;
  std::int32_t pid;
  std::int32_t value;
};
}  // namespace launcher_wire

class Launcher;

// One task worker as the host holds it: a socket to it, and its end.
class WorkerProcess {
 public:
  // Kills the worker and waits for it if that was not done.
  ~WorkerProcess();
  WorkerProcess(const WorkerProcess&) = delete;
  WorkerProcess& operator=(const WorkerProcess&) = delete;

  pid_t pid() const { return pid_; }
  // The host's end of the socket that is the worker's standard input and output.
  int channel() const { return channel_; }

  // Whether the worker has ended.
  bool has_ended() const;
  // Kills the worker's process group, waits until the worker is reaped and
  // returns its wait status. A worker that ended already keeps the status it
  // ended with.
  int end();

 private:
  friend class Launcher;
  WorkerProcess(std::shared_ptr<Launcher> launcher, pid_t pid, int channel)
      : launcher_(std::move(launcher)), pid_(pid), channel_(channel) {}

  std::shared_ptr<Launcher> launcher_;
  pid_t pid_;
  int channel_;
  std::optional<int> wait_status_;
};

class Launcher : public std::enable_shared_from_this<Launcher> {
 public:
  // Starts the launcher, `launcher_program` (a build of this client: it must
  // know --worker-launcher), for workers run by `worker_command` (the
  // program, then its arguments). Its workers die with the calling thread,
  // through the launcher. Throws StartFailed when it cannot be run.
  static std::shared_ptr<Launcher> start(const std::string& launcher_program,
                                         const std::vector<std::string>& worker_command);

  Launcher(const Launcher&) = delete;
  Launcher& operator=(const Launcher&) = delete;

  // Starts a worker. Throws StartFailed when it cannot be started, or the
  // launcher is gone.
  std::unique_ptr<WorkerProcess> spawn();
  // Sends `signal` (SIGSTOP, SIGCONT) to the process group of a worker not
  // yet ended for the host; nothing otherwise.
  void signal(pid_t worker, int signal);
  // False once the launcher has ended or stopped answering; its workers have
  // then ended too, and a new launcher is needed for more.
  bool usable();
  pid_t pid() const { return process_->pid(); }

 private:
  friend class WorkerProcess;
  Launcher(std::unique_ptr<SessionProcess> process, std::string worker_program)
      : process_(std::move(process)), worker_program_(std::move(worker_program)) {}

  bool worker_has_ended(pid_t worker);
  int end_worker(pid_t worker);
  // Reads one message, waiting up to `timeout_ms` for it (0: only what has
  // come), and files it. False when nothing came; the launcher is given up
  // when it hung up, sent nonsense, or did not answer in time.
  bool receive(int timeout_ms);
  bool send(launcher_wire::Message message, int passed_fd = -1);
  void give_up();

  const std::unique_ptr<SessionProcess> process_;
  const std::string worker_program_;
  std::mutex mutex_;
  // The workers not yet released, with their wait status once ended.
  std::map<pid_t, std::optional<int>> workers_;
  // The answer to the spawn or release in flight.
  std::optional<launcher_wire::Message> reply_;
  bool gone_ = false;
};

// The launcher mode's entry: serves the host on standard input and output,
// running `worker_command` for each worker. Returns the exit status.
int launcher_main(const std::vector<std::string>& worker_command);

}  // namespace zeq::worker
