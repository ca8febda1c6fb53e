// The program in its worker mode, fed its standard input from a file as a
// person at a shell would: the frames it answers and the ones that end it.
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "children.h"
#include "worker/process.h"
#include "worker/worker_main.h"

namespace zeq::worker {
namespace {

using nlohmann::json;
using zeq::testing::eventually;
using zeq::testing::read_text;

// What one run of the program left behind. An exit_status of -1 means that it did not exit by
// itself, for instance because a signal killed it.
struct Finished {
  int exit_status = -1;
  std::vector<json> replies;
  std::string errors;
};

class WorkerMode : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp writes the folder's real name over the X characters, so the string has to be
    // writable and is read only after the call. Each test gets a folder of its own.
    std::string pattern = (std::filesystem::temp_directory_path() / "zeq-worker-XXXXXX").string();
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    folder_ = pattern;
  }
  void TearDown() override { std::filesystem::remove_all(folder_); }

  Finished run_worker(const std::string& input, bool hooks = true) {
    // The stream is a temporary and closes at the end of this statement, so the input is on disk
    // before the shell opens it.
    std::ofstream(folder_ / "in", std::ios::binary) << input;
    // Without the hooks the variable is removed explicitly, because the command inherits this
    // process's environment and another test may have set it there. The program and the paths are
    // put in single quotes for the shell.
    const std::string command = std::string(hooks ? "env ZEQ_WORKER_TEST_HOOKS=1 " : "env -u ZEQ_WORKER_TEST_HOOKS ") +
                                "'" ZEQ_PROGRAM "' --worker <'" + (folder_ / "in").string() + "' >'" +
                                (folder_ / "out").string() + "' 2>'" + (folder_ / "err").string() + "'";
    // Returns only when the worker has ended, so both output files are complete when they are
    // read.
    const int status = std::system(command.c_str());
    Finished finished;
    finished.exit_status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    std::ifstream out(folder_ / "out");
    // Parsing without exceptions turns a bad line into a discarded value. It still counts as a
    // reply, so stray output shows up in the size checks.
    for (std::string line; std::getline(out, line);) finished.replies.push_back(json::parse(line, nullptr, false));
    finished.errors = read_text((folder_ / "err").string());
    return finished;
  }

  std::filesystem::path folder_;
};

TEST_F(WorkerMode, AnswersEachFrameOnALineOfItsOwnAndEndsWithItsInput) {
  // The empty line between the two frames is skipped: two replies are expected and no error. The
  // second frame leaves out params and threads, which are optional.
  const Finished finished = run_worker(
      R"({"id": 1, "type": "test.echo", "params": {"text": "二", "n": [1, 2]}, "threads": 2})"
      "\n\n"
      R"({"id": 2, "type": "no.such.type"})"
      "\n");
  // Input that ends between two frames is the normal end of a worker and gives status 0.
  EXPECT_EQ(finished.exit_status, 0) << finished.errors;
  ASSERT_EQ(finished.replies.size(), 2u);
  const json& echoed = finished.replies[0];
  EXPECT_EQ(echoed["id"], 1);
  EXPECT_EQ(echoed["ok"], true);
  EXPECT_EQ(echoed["result"], json::parse(R"({"text": "二", "n": [1, 2]})"));
  EXPECT_TRUE(echoed["seconds"].is_number());
  EXPECT_TRUE(echoed["cpu_seconds"].is_number());
  EXPECT_EQ(finished.replies[1]["id"], 2);
  EXPECT_EQ(finished.replies[1]["ok"], false);
  EXPECT_EQ(finished.replies[1]["error"], "不支持的任务类型: no.such.type");
}

TEST_F(WorkerMode, TheTestHooksExistOnlyWhenAskedFor) {
  const std::string echo = R"({"id": 1, "type": "test.echo", "params": {}})" "\n";
  EXPECT_EQ(run_worker(echo, true).replies.at(0)["ok"], true);
  const Finished without = run_worker(echo, false);
  // An unknown type is answered like any failed task, so there is still exactly one reply to look
  // at.
  ASSERT_EQ(without.replies.size(), 1u);
  EXPECT_EQ(without.replies[0]["error"], "不支持的任务类型: test.echo");
}

TEST_F(WorkerMode, AMalformedFrameEndsTheWorkerWithAReasonOnStderr) {
  const std::string answered = R"({"id": 1, "type": "test.echo"})" "\n";
  // Each input has one good frame before the fault, and most have another after it. One reply in
  // total therefore shows both that the worker had been answering and that it stopped at the
  // fault. The last input lacks its newline: its second frame is cut short and must not pass for a
  // normal end.
  for (const std::string& input : std::vector<std::string>{
           answered + "not json\n" + answered,
           answered + "[1]\n" + answered,
           answered + R"({"id": "1", "type": "test.echo"})" "\n" + answered,
           answered + R"({"id": 2, "type": "test.echo", "threads": 0})" "\n" + answered,
           answered + R"({"id": 2, "type": "test.echo")",  // the input ends inside a frame
       }) {
    const Finished finished = run_worker(input);
    // A malformed frame has an exit status of its own, so it can be told from a normal end and
    // from a crash.
    EXPECT_EQ(finished.exit_status, worker_malformed_frame) << input;
    EXPECT_NE(finished.errors.find("malformed task frame"), std::string::npos) << input << finished.errors;
    EXPECT_EQ(finished.replies.size(), 1u) << "what came before is answered, nothing after: " << input;
  }
}

TEST(WorkerModeStop, SigtermCutsALongWorkloadShortAndTheWorkerEndsAfterReplying) {
  ::setenv("ZEQ_WORKER_TEST_HOOKS", "1", 1);
  // Started directly, without a launcher, so that the signal and the exit status concern this one
  // process.
  auto worker = SessionProcess::start({ZEQ_PROGRAM, "--worker"});
  const std::string request = R"({"id": 1, "type": "test.sleep", "params": {"ms": 600000}})" "\n";
  ASSERT_EQ(::write(worker->channel(), request.data(), request.size()), static_cast<ssize_t>(request.size()));
  // wchan names the kernel function in which a process is waiting. Seeing nanosleep there shows
  // that the task is in its sleep; a signal sent sooner could arrive before the task had begun.
  const std::string wchan = "/proc/" + std::to_string(worker->pid()) + "/wchan";
  ASSERT_TRUE(eventually([&] { return read_text(wchan).find("nanosleep") != std::string::npos; })) << "asleep in the task";
  ::kill(worker->pid(), SIGTERM);

  std::string line;
  // End of input also stops the loop, so a worker that dies without replying leaves an empty line
  // and a failed check instead of a hang.
  for (char c = 0; ::read(worker->channel(), &c, 1) == 1 && c != '\n';) line += c;
  const json reply = json::parse(line, nullptr, false);
  // A task cut short is still answered as done. Only slept_ms, below the 600000 asked for, shows
  // that it ended early.
  EXPECT_EQ(reply["ok"], true) << line;
  EXPECT_LT(reply["result"]["slept_ms"], 600000) << line;
  // This has to come before end(), which kills a worker that is still running. The exit status of
  // 0 below then belongs to the worker's own ending.
  ASSERT_TRUE(eventually([&] { return worker->has_ended(); })) << "ends without being killed";
  const int status = worker->end();
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
}

}  // namespace
}  // namespace zeq::worker
