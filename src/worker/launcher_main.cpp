// The launcher's side of launcher.h: one thread, waiting on the host's socket
// (its standard input) and on its children's ends.
#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <map>

#include "worker/launcher.h"

namespace zeq::worker {

using launcher_wire::Kind;
using launcher_wire::Message;

namespace {

constexpr int host_fd = STDIN_FILENO;

// The pipe's end the SIGCHLD handler writes to.
int child_ended_fd = -1;

void note_child_end(int) {
  const int saved = errno;
  (void)!::write(child_ended_fd, "", 1);
  errno = saved;
}

// Runs in the forked child. Never returns.
[[noreturn]] void become_worker(pid_t launcher, int channel, int status_fd, char* const* argv) {
  if (::prctl(PR_SET_PDEATHSIG, SIGKILL) != 0 || ::getppid() != launcher) ::_exit(127);
  // Its own process group, so that ending or pausing it takes whatever it
  // started along; the launcher sets it too, whichever runs first.
  ::setpgid(0, 0);
  // The launcher's standard input and output are the host's socket; the
  // worker's become its own.
  if (!exec_handshake::take_standard_io(channel)) exec_handshake::fail(status_fd);
  sigset_t none;
  sigemptyset(&none);
  ::sigprocmask(SIG_SETMASK, &none, nullptr);
  sched_param idle{};
  if (::sched_setscheduler(0, SCHED_IDLE, &idle) != 0) ::setpriority(PRIO_PROCESS, 0, 19);
  ::execv(argv[0], argv);
  exec_handshake::fail(status_fd);
}

// Starts a worker on `channel`; its pid, or -errno.
pid_t start_worker(int channel, char* const* argv) {
  int status[2];
  if (::pipe2(status, O_CLOEXEC) != 0) return -errno;
  const pid_t launcher = ::getpid();
  const pid_t pid = ::fork();
  if (pid == 0) become_worker(launcher, channel, status[1], argv);
  const int fork_error = errno;
  ::close(status[1]);
  if (pid < 0) {
    ::close(status[0]);
    return -fork_error;
  }
  ::setpgid(pid, pid);
  if (const int exec_error = exec_handshake::wait(status[0]); exec_error != 0) {
    ::waitpid(pid, nullptr, 0);
    return -exec_error;
  }
  return pid;
}

// The wait status waitpid would give for what waitid found.
int wait_status(const siginfo_t& info) {
  switch (info.si_code) {
    case CLD_EXITED:
      return W_EXITCODE(info.si_status, 0);
    case CLD_DUMPED:
      return W_EXITCODE(0, info.si_status) | WCOREFLAG;
    default:
      return W_EXITCODE(0, info.si_status);
  }
}

bool tell_host(Message message) {
  ssize_t sent;
  do {
    sent = ::send(host_fd, &message, sizeof message, MSG_NOSIGNAL);
  } while (sent < 0 && errno == EINTR);
  return sent == static_cast<ssize_t>(sizeof message);
}

// One request from the host, with the descriptor passed along if any (-1).
// False when the host hung up or sent nonsense.
bool read_request(Message& message, int& passed_fd) {
  passed_fd = -1;
  iovec part{&message, sizeof message};
  alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))] = {};
  msghdr header{};
  header.msg_iov = &part;
  header.msg_iovlen = 1;
  header.msg_control = control;
  header.msg_controllen = sizeof control;
  ssize_t got;
  do {
    got = ::recvmsg(host_fd, &header, MSG_CMSG_CLOEXEC);
  } while (got < 0 && errno == EINTR);
  for (cmsghdr* item = CMSG_FIRSTHDR(&header); item; item = CMSG_NXTHDR(&header, item)) {
    if (item->cmsg_level != SOL_SOCKET || item->cmsg_type != SCM_RIGHTS) continue;
    const std::size_t count = (item->cmsg_len - CMSG_LEN(0)) / sizeof(int);
    for (std::size_t i = 0; i < count; ++i) {
      int fd;
      std::memcpy(&fd, CMSG_DATA(item) + i * sizeof(int), sizeof fd);
      if (passed_fd < 0) {
        passed_fd = fd;
      } else {
        ::close(fd);
      }
    }
  }
  if (got == static_cast<ssize_t>(sizeof message) && !(header.msg_flags & (MSG_TRUNC | MSG_CTRUNC))) return true;
  if (passed_fd >= 0) ::close(passed_fd);
  passed_fd = -1;
  return false;
}

// The launcher's workers.
class Children {
 public:
  explicit Children(char* const* argv) : argv_(argv) {}

  ~Children() {
    for (const auto& [pid, reported] : children_) {
      ::kill(-pid, SIGKILL);
      ::kill(pid, SIGKILL);
      ::waitpid(pid, nullptr, 0);
    }
  }

  // False when the host is gone.
  bool serve(const Message& request, int passed_fd) {
    switch (request.kind) {
      case Kind::spawn: {
        if (passed_fd < 0) return false;
        const pid_t pid = start_worker(passed_fd, argv_);
        ::close(passed_fd);
        if (pid < 0) return tell_host({Kind::spawn_failed, 0, -pid});
        children_[pid] = false;
        return tell_host({Kind::spawned, pid, 0});
      }
      case Kind::signal:
        // Only the signals the host has a use for, and only to a worker
        // still held: once reaped, its pid may belong to anyone.
        if (children_.contains(request.pid) &&
            (request.value == SIGSTOP || request.value == SIGCONT || request.value == SIGKILL)) {
          ::kill(-request.pid, request.value);
          ::kill(request.pid, request.value);
        }
        return true;
      case Kind::release:
        if (const auto found = children_.find(request.pid); found != children_.end() && found->second) {
          ::waitpid(request.pid, nullptr, 0);
          children_.erase(found);
        }
        return tell_host({Kind::released, request.pid, 0});
      default:
        return false;
    }
  }

  // Tells the host of every child that ended since last asked; it stays
  // unreaped until released. False when the host is gone.
  bool report_ends() {
    for (auto& [pid, reported] : children_) {
      if (reported) continue;
      siginfo_t info{};
      if (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) != 0 || info.si_pid != pid) continue;
      reported = true;
      if (!tell_host({Kind::ended, pid, wait_status(info)})) return false;
    }
    return true;
  }

 private:
  char* const* argv_;
  std::map<pid_t, bool> children_;  // not yet released, whether their end was reported
};

}  // namespace

int launcher_main(const std::vector<std::string>& worker_command) {
  if (worker_command.empty()) {
    std::fprintf(stderr, "zeq: the worker launcher needs a worker command\n");
    return 2;
  }
  std::vector<char*> argv;
  for (const auto& part : worker_command) argv.push_back(const_cast<char*>(part.c_str()));
  argv.push_back(nullptr);

  // Children's ends come as bytes on a pipe beside the host's requests. A
  // handler, not a blocked signal read through signalfd: libraries the
  // program links start threads of their own before main, and a signal
  // blocked in this thread alone would go to one of them and be lost.
  int ends[2];
  if (::pipe2(ends, O_CLOEXEC | O_NONBLOCK) != 0) {
    std::perror("zeq: worker launcher: pipe2");
    return 1;
  }
  child_ended_fd = ends[1];
  struct sigaction on_child_end{};
  on_child_end.sa_handler = note_child_end;
  on_child_end.sa_flags = SA_RESTART | SA_NOCLDSTOP;
  sigemptyset(&on_child_end.sa_mask);
  if (::sigaction(SIGCHLD, &on_child_end, nullptr) != 0) {
    std::perror("zeq: worker launcher: sigaction");
    return 1;
  }
  const int ends_fd = ends[0];

  Children children(argv.data());
  while (true) {
    pollfd watched[2] = {{host_fd, POLLIN, 0}, {ends_fd, POLLIN, 0}};
    if (::poll(watched, 2, -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    if (watched[1].revents & POLLIN) {
      char drained[64];
      while (::read(ends_fd, drained, sizeof drained) > 0) {
      }
    }
    // Looked at on every wake: a child may have ended while its signal was
    // merged with another's.
    if (!children.report_ends()) break;
    if (watched[0].revents & (POLLIN | POLLHUP | POLLERR)) {
      Message request{};
      int passed_fd = -1;
      if (!read_request(request, passed_fd) || !children.serve(request, passed_fd)) break;
    }
  }
  return 0;
}

}  // namespace zeq::worker
