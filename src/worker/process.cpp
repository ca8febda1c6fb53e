#include "worker/process.h"

#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <sstream>

namespace zeq::worker {

namespace {

void close_fd(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

// Runs in the forked child, where only async-signal-safe calls are allowed;
// everything it needs was prepared before the fork. Never returns.
[[noreturn]] void become_session(pid_t host, int channel, int status_fd, char* const* argv) {
  // Killed with the thread that started it; if that thread is gone already,
  // the signal would never come.
  if (::prctl(PR_SET_PDEATHSIG, SIGKILL) != 0 || ::getppid() != host) ::_exit(127);
  if (!exec_handshake::take_standard_io(channel)) exec_handshake::fail(status_fd);
  // The starting thread's signal mask and ignored signals would carry over
  // into the program.
  sigset_t none;
  sigemptyset(&none);
  ::sigprocmask(SIG_SETMASK, &none, nullptr);
  struct sigaction by_default{};
  by_default.sa_handler = SIG_DFL;
  for (int signal = 1; signal < NSIG; ++signal) ::sigaction(signal, &by_default, nullptr);

  ::setsid();
  // Raising an autogroup's nice needs no privilege; where autogroups are off
  // or the file is missing there is nothing to lower.
  if (const int autogroup = ::open("/proc/self/autogroup", O_WRONLY | O_CLOEXEC); autogroup >= 0) {
    (void)!::write(autogroup, "19", 2);
    ::close(autogroup);
  }
  const rlimit no_core{0, 0};
  ::setrlimit(RLIMIT_CORE, &no_core);
  ::execv(argv[0], argv);
  exec_handshake::fail(status_fd);
}

}  // namespace

namespace exec_handshake {

bool take_standard_io(int channel) {
  // The socket might be fd 0 or 1 itself when the parent runs without them;
  // a copy above 2 keeps dup2 from doing nothing (and the copy is closed on
  // exec).
  if (channel <= STDERR_FILENO) channel = ::fcntl(channel, F_DUPFD_CLOEXEC, STDERR_FILENO + 1);
  return channel >= 0 && ::dup2(channel, STDIN_FILENO) >= 0 && ::dup2(channel, STDOUT_FILENO) >= 0;
}

void fail(int status_fd) {
  const int error = errno;
  (void)!::write(status_fd, &error, sizeof error);
  ::_exit(127);
}

int wait(int status_fd) {
  // The pipe closes unread when the program runs; an errno comes through it
  // when it could not.
  int exec_error = 0;
  ssize_t got;
  do {
    got = ::read(status_fd, &exec_error, sizeof exec_error);
  } while (got < 0 && errno == EINTR);
  ::close(status_fd);
  if (got <= 0) return 0;
  return exec_error > 0 ? exec_error : EIO;
}

}  // namespace exec_handshake

std::unique_ptr<SessionProcess> SessionProcess::start(const std::vector<std::string>& command, int socket_type) {
  if (command.empty()) throw StartFailed("no program");
  std::vector<char*> argv;
  for (const auto& part : command) argv.push_back(const_cast<char*>(part.c_str()));
  argv.push_back(nullptr);

  // Every descriptor is close-on-exec from birth, so that no other child
  // started meanwhile inherits this one's socket.
  int ends[2];
  if (::socketpair(AF_UNIX, socket_type | SOCK_CLOEXEC, 0, ends) != 0) {
    throw StartFailed(std::string("socketpair: ") + std::strerror(errno));
  }
  int status[2];
  if (::pipe2(status, O_CLOEXEC) != 0) {
    const int error = errno;
    ::close(ends[0]);
    ::close(ends[1]);
    throw StartFailed(std::string("pipe2: ") + std::strerror(error));
  }
  int status_read = status[0];
  int status_write = status[1];
  int host_end = ends[0];
  int child_end = ends[1];

  const pid_t host = ::getpid();
  const pid_t pid = ::fork();
  if (pid == 0) become_session(host, child_end, status_write, argv.data());
  const int fork_error = errno;
  close_fd(child_end);
  close_fd(status_write);
  if (pid < 0) {
    close_fd(host_end);
    close_fd(status_read);
    throw StartFailed(std::string("fork: ") + std::strerror(fork_error));
  }
  const int exec_error = exec_handshake::wait(status_read);
  auto child = std::unique_ptr<SessionProcess>(new SessionProcess(pid, host_end));
  if (exec_error != 0) {
    child->end();
    throw StartFailed(command.front() + ": " + std::strerror(exec_error));
  }
  return child;
}

SessionProcess::~SessionProcess() {
  end();
  ::close(channel_);
}

bool SessionProcess::has_ended() const {
  if (wait_status_) return true;
  siginfo_t info{};
  return ::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOHANG | WNOWAIT) == 0 && info.si_pid == pid_;
}

int SessionProcess::end() {
  if (wait_status_) return *wait_status_;
  // The child leads its own process group: whatever it started goes too.
  ::kill(-pid_, SIGKILL);
  ::kill(pid_, SIGKILL);
  int status = 0;
  pid_t waited;
  do {
    waited = ::waitpid(pid_, &status, 0);
  } while (waited < 0 && errno == EINTR);
  wait_status_ = status;
  return status;
}

std::string describe_end(int wait_status) {
  if (WIFSIGNALED(wait_status)) return "任务进程异常退出（信号 " + std::to_string(WTERMSIG(wait_status)) + "）";
  return "任务进程异常退出（代码 " + std::to_string(WEXITSTATUS(wait_status)) + "）";
}

std::optional<double> process_cpu_seconds(pid_t pid) {
  std::ifstream file("/proc/" + std::to_string(pid) + "/stat");
  std::string stat;
  if (!std::getline(file, stat)) return std::nullopt;
  // The command name may hold spaces and parentheses; the fields after the
  // last ')' start with the state, the third field.
  const auto name_end = stat.rfind(')');
  if (name_end == std::string::npos) return std::nullopt;
  std::istringstream fields(stat.substr(name_end + 1));
  std::string skipped;
  for (int field = 3; field < 14; ++field) fields >> skipped;
  unsigned long long user = 0;
  unsigned long long system = 0;
  if (!(fields >> user >> system)) return std::nullopt;
  static const long ticks_per_second = ::sysconf(_SC_CLK_TCK);
  return static_cast<double>(user + system) / static_cast<double>(ticks_per_second);
}

}  // namespace zeq::worker
