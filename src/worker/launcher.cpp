/*
 * Host side of the launcher: asks one child process, over a packet socket, to start, signal and
 * release workers, and keeps what it reports about them. Public methods of Launcher that touch
 * this state take mutex_, and receive(), send() and give_up() rely on it being held. Messages are
 * read only inside these calls: receive() files worker ends in workers_ and answers in reply_,
 * while the callers loop until what they need is there. Once give_up() sets gone_, it is never
 * cleared, and each unreleased worker has a status.
 */
#include "worker/launcher.h"

#include <errno.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>

namespace zeq::worker {

using launcher_wire::Kind;
using launcher_wire::Message;

namespace {

// A launcher that takes this long to start a worker or report one's end is
// given up. It runs at normal priority in a group at nice 19, so even on a
// machine kept busy it answers in milliseconds.
constexpr int answer_timeout_ms = 30'000;

// What the host takes a worker's end to be when the launcher went with it:
// the launcher's end killed it (PR_SET_PDEATHSIG).
constexpr int killed_status = SIGKILL;

}  // namespace

std::shared_ptr<Launcher> Launcher::start(const std::string& launcher_program,
                                         const std::vector<std::string>& worker_command) {
  if (worker_command.empty()) throw StartFailed("no worker program");
  std::vector<std::string> command{launcher_program, "--worker-launcher"};
  command.insert(command.end(), worker_command.begin(), worker_command.end());
  // SOCK_SEQPACKET keeps message boundaries, so one recv() yields one whole Message.
  auto process = SessionProcess::start(command, SOCK_SEQPACKET);
  return std::shared_ptr<Launcher>(new Launcher(std::move(process), worker_command.front()));
}

bool Launcher::usable() {
  std::lock_guard lock(mutex_);
  // Draining what has come also notices a hang-up, which is what sets gone_.
  while (receive(0)) {
  }
  return !gone_;
}

std::unique_ptr<WorkerProcess> Launcher::spawn() {
  std::lock_guard lock(mutex_);
  while (receive(0)) {
  }
  if (gone_) throw StartFailed("the worker launcher has ended");
  int ends[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends) != 0) {
    throw StartFailed(std::string("socketpair: ") + std::strerror(errno));
  }
  // Clears the answer to an earlier request, which the wait below would otherwise take for this
  // one.
  reply_.reset();
  // The host's copy of ends[1] is closed after sending; kept open, it would stop the host from
  // seeing end-of-file on ends[0] when the worker exits.
  const bool sent = send({Kind::spawn, 0, 0}, ends[1]);
  ::close(ends[1]);
  while (sent && !reply_ && !gone_) receive(answer_timeout_ms);
  if (!reply_) {
    ::close(ends[0]);
    throw StartFailed("the worker launcher does not answer");
  }
  if (reply_->kind == Kind::spawn_failed) {
    ::close(ends[0]);
    throw StartFailed(worker_program_ + ": " + std::strerror(reply_->value));
  }
  const pid_t pid = reply_->pid;
  // receive() files an end only for a pid listed here, so the entry is made before the lock is
  // released.
  workers_[pid] = std::nullopt;
  return std::unique_ptr<WorkerProcess>(new WorkerProcess(shared_from_this(), pid, ends[0]));
}

void Launcher::signal(pid_t worker, int signal) {
  std::lock_guard lock(mutex_);
  const auto found = workers_.find(worker);
  if (gone_ || found == workers_.end() || found->second) return;
  send({Kind::signal, worker, signal});
}

bool Launcher::worker_has_ended(pid_t worker) {
  std::lock_guard lock(mutex_);
  while (receive(0)) {
  }
  const auto found = workers_.find(worker);
  return gone_ || found == workers_.end() || found->second.has_value();
}

int Launcher::end_worker(pid_t worker) {
  std::lock_guard lock(mutex_);
  while (receive(0)) {
  }
  const auto found = workers_.find(worker);
  // No entry means the worker was released already, so its real status is no longer known here.
  if (found == workers_.end()) return killed_status;
  // A worker whose end is already filed gets no SIGKILL and keeps its own status.
  if (!gone_ && !found->second) send({Kind::signal, worker, SIGKILL});
  while (!gone_ && !found->second) receive(answer_timeout_ms);
  const int status = found->second.value_or(killed_status);
  // Forgotten before the release is sent: once the launcher reaps the worker its pid can be
  // reused, and signal() must not find it here.
  workers_.erase(found);
  reply_.reset();
  if (send({Kind::release, worker, 0})) {
    while (!gone_ && !(reply_ && reply_->kind == Kind::released)) receive(answer_timeout_ms);
  }
  return status;
}

bool Launcher::receive(int timeout_ms) {
  if (gone_) return false;
  pollfd readable{process_->channel(), POLLIN, 0};
  int ready;
  do {
    ready = ::poll(&readable, 1, timeout_ms);
  } while (ready < 0 && errno == EINTR);
  if (ready == 0) {
    // Silence is a failure only for a caller that was waiting; with a timeout of 0 it just means
    // nothing has come. The limit applies to each message, so ends of other workers restart the
    // wait.
    if (timeout_ms > 0) give_up();
    return false;
  }
  Message message{};
  ssize_t got;
  do {
    got = ::recv(process_->channel(), &message, sizeof message, MSG_DONTWAIT);
  } while (got < 0 && errno == EINTR);
  if (got < 0 && errno == EAGAIN) return false;
  // Covers a hang-up, where recv() returns 0, as well as errors and packets of the wrong size.
  if (got != static_cast<ssize_t>(sizeof message)) {
    give_up();
    return false;
  }
  switch (message.kind) {
    case Kind::spawned:
    case Kind::spawn_failed:
    case Kind::released:
      reply_ = message;
      return true;
    case Kind::ended:
      if (const auto found = workers_.find(message.pid); found != workers_.end()) found->second = message.value;
      return true;
    default:
      give_up();
      return false;
  }
}

bool Launcher::send(Message message, int passed_fd) {
  if (gone_) return false;
  iovec part{&message, sizeof message};
  msghdr header{};
  header.msg_iov = &part;
  header.msg_iovlen = 1;
  alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))] = {};
  if (passed_fd >= 0) {
    header.msg_control = control;
    // The buffer length includes the padding of CMSG_SPACE, while cmsg_len below counts only
    // header and descriptor.
    header.msg_controllen = sizeof control;
    cmsghdr* rights = CMSG_FIRSTHDR(&header);
    rights->cmsg_level = SOL_SOCKET;
    rights->cmsg_type = SCM_RIGHTS;
    rights->cmsg_len = CMSG_LEN(sizeof(int));
    std::memcpy(CMSG_DATA(rights), &passed_fd, sizeof(int));
  }
  // A few small packets at most are ever unread; a launcher that lets its
  // socket fill up has stopped answering.
  pollfd writable{process_->channel(), POLLOUT, 0};
  int ready;
  do {
    ready = ::poll(&writable, 1, answer_timeout_ms);
  } while (ready < 0 && errno == EINTR);
  ssize_t sent = -1;
  if (ready > 0) {
    do {
      // MSG_NOSIGNAL turns a closed peer into an error return instead of a SIGPIPE that could kill
      // the host.
      sent = ::sendmsg(process_->channel(), &header, MSG_NOSIGNAL | MSG_DONTWAIT);
    } while (sent < 0 && errno == EINTR);
  }
  if (sent != static_cast<ssize_t>(sizeof message)) {
    give_up();
    return false;
  }
  return true;
}

void Launcher::give_up() {
  gone_ = true;
  // Its workers die with it.
  process_->end();
  // Filling in the missing statuses lets has_ended() and end() answer without the launcher; those
  // already reported are kept.
  for (auto& [pid, status] : workers_) {
    if (!status) status = killed_status;
  }
}

WorkerProcess::~WorkerProcess() {
  end();
  ::close(channel_);
}

bool WorkerProcess::has_ended() const { return wait_status_ || launcher_->worker_has_ended(pid_); }

int WorkerProcess::end() {
  // The status is cached because end_worker() drops its entry; asking again would yield
  // killed_status instead of the real one.
  if (!wait_status_) wait_status_ = launcher_->end_worker(pid_);
  return *wait_status_;
}

}  // namespace zeq::worker
