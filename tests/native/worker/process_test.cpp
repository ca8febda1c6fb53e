// A child in a session of its own as the host holds it, without the launcher or runner around it.
#include "worker/process.h"

#include <gtest/gtest.h>
#include <sys/prctl.h>
#include <time.h>

#include <thread>

#include "children.h"

namespace zeq::worker {
namespace {

using zeq::testing::eventually;
using zeq::testing::gone;

double thread_cpu_seconds() {
  timespec now{};
  ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
  return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) / 1e9;
}

TEST(ProcessCpuSeconds, ReadsTheProcessorTimePastANameWithSpacesAndParentheses) {
  char name[16] = {};
  ASSERT_EQ(::prctl(PR_GET_NAME, name), 0);
  // /proc/<pid>/stat shows the name in parentheses; a name holding ") 1 2 (" shifts
  // every field for a reader that splits at spaces or stops at the first ')'.
  ASSERT_EQ(::prctl(PR_SET_NAME, "w) 1 2 (x"), 0);
  const double before = process_cpu_seconds(::getpid()).value_or(-1);
  const double until = thread_cpu_seconds() + 0.3;
  volatile unsigned sink = 0;
  while (thread_cpu_seconds() < until) sink = sink + 1;
  const double after = process_cpu_seconds(::getpid()).value_or(-1);
  ::prctl(PR_SET_NAME, name);
  EXPECT_GE(before, 0);
  // The kernel counts in clock ticks of 10 ms.
  EXPECT_GE(after - before, 0.25);
}

TEST(ProcessCpuSeconds, NothingForAProcessThatIsGone) {
  auto worker = SessionProcess::start({"/bin/sh", "-c", "exit 0"});
  const pid_t pid = worker->pid();
  worker.reset();
  ASSERT_TRUE(gone(pid));
  EXPECT_FALSE(process_cpu_seconds(pid).has_value());
}

TEST(SessionProcess, AProgramThatCannotRunIsReportedAndLeavesNoChild) {
  EXPECT_THROW(SessionProcess::start({"/nonexistent/zeq-worker", "--worker"}), StartFailed);
  EXPECT_THROW(SessionProcess::start({}), StartFailed);
  errno = 0;
  EXPECT_EQ(::waitpid(-1, nullptr, WNOHANG), -1) << "a child was left unreaped";
  EXPECT_EQ(errno, ECHILD);
}

TEST(SessionProcess, EndsWithTheThreadThatStartedIt) {
  // The host may die in any way; its workers must not live on, stopped or not.
  std::unique_ptr<SessionProcess> worker;
  std::thread([&] { worker = SessionProcess::start({"/bin/sh", "-c", "sleep 600"}); }).join();
  EXPECT_TRUE(eventually([&] { return worker->has_ended(); }));
  const int status = worker->end();
  EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << status;
}

TEST(SessionProcess, EndingKillsTheWholeProcessGroup) {
  // The shell starts a child of its own (sleep) and waits for it.
  auto worker = SessionProcess::start({"/bin/sh", "-c", "sleep 600 & echo $!; wait"});
  std::string line;
  char c = 0;
  while (::read(worker->channel(), &c, 1) == 1 && c != '\n') line += c;
  const pid_t grandchild = std::stoi(line);
  worker->end();
  // The grandchild is init's to reap, and not every init does.
  EXPECT_TRUE(eventually([&] { return gone(grandchild) || zeq::testing::state_of(grandchild) == 'Z'; }));
}

}  // namespace
}  // namespace zeq::worker
