// The workers' launcher, driven directly: the client's program as the
// launcher, small shell scripts as its workers.
#include "worker/launcher.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <thread>

#include "children.h"

namespace zeq::worker {
namespace {

using zeq::testing::eventually;
using zeq::testing::gone;
using zeq::testing::state_of;

// Each spawn() on the launcher returned here runs the script in a new shell. What the script reads
// and prints goes through the worker's channel.
std::shared_ptr<Launcher> launcher_of(const std::string& script) {
  return Launcher::start(ZEQ_PROGRAM, {"/bin/sh", "-c", script});
}

// Reads one byte at a time so that nothing after the newline is taken from the channel. End of
// input or an error also ends the line, and what came so far is returned.
std::string read_line(int fd) {
  std::string line;
  for (char c = 0; ::read(fd, &c, 1) == 1 && c != '\n';) line += c;
  return line;
}

TEST(Launcher, HowAWorkerEndedComesThroughAndItsPidIsHeldUntilRead) {
  // The shell waits in read until the test writes to it, so the worker cannot end before its pid
  // has been noted.
  const auto launcher = launcher_of("read line; exit 3");
  const auto worker = launcher->spawn();
  const pid_t pid = worker->pid();
  ASSERT_EQ(::write(worker->channel(), "go\n", 3), 3);
  ASSERT_TRUE(eventually([&] { return worker->has_ended(); }));
  // Unreaped, the pid can be given to no other process while the host may
  // still signal it.
  EXPECT_EQ(state_of(pid), 'Z');
  // Only this call lets go of the pid: the process was still a zombie before it and disappears
  // after it.
  const int status = worker->end();
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 3) << status;
  EXPECT_TRUE(eventually([&] { return gone(pid); }));
  EXPECT_EQ(worker->end(), status) << "the status is kept";
}

TEST(Launcher, EndingAWorkerKillsItsProcessGroupAndReportsTheSignal) {
  // $! is the pid of the background sleep, and wait keeps the shell alive beside it. Killing the
  // shell alone would leave that sleep running.
  const auto launcher = launcher_of("sleep 600 & echo $!; wait");
  const auto worker = launcher->spawn();
  const pid_t grandchild = std::stoi(read_line(worker->channel()));
  const int status = worker->end();
  EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << status;
  // With its shell dead the sleep gets a new parent, which may not reap it, so a zombie counts as
  // ended too.
  EXPECT_TRUE(eventually([&] { return gone(grandchild) || state_of(grandchild) == 'Z'; }));
  EXPECT_TRUE(launcher->usable());
}

TEST(Launcher, WorkersArePausedAndLetRunThroughIt) {
  // exec puts sleep in the place of the shell, so the pid signalled is that of sleep itself and
  // its state reads plainly: T when stopped, S when asleep.
  const auto launcher = launcher_of("exec sleep 600");
  const auto worker = launcher->spawn();
  launcher->signal(worker->pid(), SIGSTOP);
  EXPECT_TRUE(eventually([&] { return state_of(worker->pid()) == 'T'; }));
  launcher->signal(worker->pid(), SIGCONT);
  EXPECT_TRUE(eventually([&] { return state_of(worker->pid()) == 'S'; }));
}

TEST(Launcher, AWorkerThatCannotRunIsReportedAndTheLauncherGoesOn) {
  const auto launcher = Launcher::start(ZEQ_PROGRAM, {"/nonexistent/zeq-worker", "--worker"});
  // The launcher itself runs and only its worker cannot, so the failure belongs to this spawn.
  // Below, the launcher's own program is missing and start throws instead.
  EXPECT_THROW(launcher->spawn(), StartFailed);
  EXPECT_TRUE(launcher->usable());
  EXPECT_THROW(Launcher::start("/nonexistent/zeq-client", {"/bin/true"}), StartFailed);
}

TEST(Launcher, ItsWorkersEndWithTheThreadThatStartedIt) {
  // The host may die in any way; its workers must not live on, stopped or not.
  std::shared_ptr<Launcher> launcher;
  std::unique_ptr<WorkerProcess> worker;
  // The starting thread is over once join returns, while the test process lives on. The launcher
  // must end with that thread and not only with the process.
  std::thread([&] {
    launcher = launcher_of("exec sleep 600");
    worker = launcher->spawn();
  }).join();
  const pid_t pid = worker->pid();
  EXPECT_TRUE(eventually([&] { return !launcher->usable(); }));
  // Checked without waiting: once the launcher is seen as unusable, its workers must count as
  // ended.
  EXPECT_TRUE(worker->has_ended());
  // The launcher's end killed it; init reaps it, if this init reaps at all.
  EXPECT_TRUE(eventually([&] { return gone(pid) || state_of(pid) == 'Z'; }));
}

TEST(Launcher, WorkersEndWithTheLauncher) {
  const auto launcher = launcher_of("exec sleep 600");
  const auto worker = launcher->spawn();
  const pid_t pid = worker->pid();
  ASSERT_EQ(::kill(launcher->pid(), SIGKILL), 0);
  ASSERT_TRUE(eventually([&] { return worker->has_ended(); }));
  EXPECT_FALSE(launcher->usable());
  EXPECT_THROW(launcher->spawn(), StartFailed);
  // The launcher that would have passed on the exit status is dead, yet end() must still return,
  // and with a status that reads as killed by SIGKILL.
  const int status = worker->end();
  EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << status;
  EXPECT_TRUE(eventually([&] { return gone(pid) || state_of(pid) == 'Z'; }));
}

}  // namespace
}  // namespace zeq::worker
