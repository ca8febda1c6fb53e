// Kills the real service with SIGKILL while results are being submitted,
// restarts it on the same data, and checks the books.
#include "harness.h"
#include "reference_worker.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <map>
#include <mutex>
#include <set>
#include <vector>

namespace zeq::service::testing {
namespace {

// The service program as a child process; killed when the test ends.
class ServiceProcess {
 public:
  explicit ServiceProcess(const std::filesystem::path& data_dir) {
    int out[2];
    if (pipe(out) != 0) throw std::runtime_error("pipe failed");
    pid_ = fork();
    if (pid_ < 0) throw std::runtime_error("fork failed");
    if (pid_ == 0) {
      dup2(out[1], STDOUT_FILENO);
      close(out[0]);
      close(out[1]);
      const std::string data = data_dir.string();
      execl(ZEQ_SERVICE_BINARY, ZEQ_SERVICE_BINARY, "--port", "0", "--data", data.c_str(),
            "--demo-password", "crash-test-pw", "--rate-limit", "0", "--quiet",
            // Types whose honest results take milliseconds: the books are
            // under test here, not the work.
            "--task-types", "compute,data_analysis,hash_calculation,data_compression",
            static_cast<char*>(nullptr));
      _exit(127);
    }
    close(out[1]);
    output_ = out[0];
    port_ = read_port();
  }

  ~ServiceProcess() {
    kill_now();
    close(output_);
  }

  int port() const { return port_; }

  void kill_now() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
    pid_ = -1;
  }

 private:
  // The program announces its port on its first lines.
  int read_port() {
    std::string text;
    const std::string marker = "listening on http://127.0.0.1:";
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (std::chrono::steady_clock::now() < until) {
      pollfd fd{output_, POLLIN, 0};
      if (poll(&fd, 1, 100) <= 0) continue;
      char buffer[256];
      const ssize_t n = read(output_, buffer, sizeof buffer);
      if (n <= 0) break;
      text.append(buffer, static_cast<std::size_t>(n));
      const auto at = text.find(marker);
      if (at != std::string::npos && text.find('\n', at) != std::string::npos) {
        return std::stoi(text.substr(at + marker.size()));
      }
    }
    throw std::runtime_error("service did not announce its port: " + text);
  }

  pid_t pid_ = -1;
  int output_ = -1;
  int port_ = 0;
};

struct SubmissionLog {
  std::mutex mutex;
  std::map<std::string, json> acknowledged;  // the service answered success
  std::map<std::string, json> unanswered;    // the service went away before answering
};

// The honest output in the queue route's form, so that results are paid.
json queue_result(const json& task) {
  return {{"task_id", task["id"]},
          {"result",
           {{"status", "completed"},
            {"result", reference_result(task["type"].get<std::string>(), task["data"])},
            {"execution_time", 2000}}}};
}

void submit_until_stopped(int port, const std::string& token, const std::string& node,
                          const std::atomic<bool>& stop, SubmissionLog& ledger) {
  ApiClient api(port);
  try {
    while (!stop) {
      for (const json& task : api.pull(token, node, 5)) {
        const std::string id = task["id"];
        const json body = queue_result(task);
        const Reply reply = api.post("/api/v1/compute/tasks/result", body, token);
        std::lock_guard lock(ledger.mutex);
        if (reply.status == 0) {
          ledger.unanswered.emplace(id, body);
          return;
        }
        if (reply.body.value("success", false)) ledger.acknowledged.emplace(id, body);
      }
    }
  } catch (const std::exception&) {
    // The pull found the service gone.
  }
}

std::map<std::string, int> bookings_by_task(ApiClient& api, const std::string& token) {
  std::map<std::string, int> count;
  const json records = api.get("/api/v1/users/earnings", token).body["data"]["earnings"];
  for (const json& record : records) {
    if (record["task_id"].is_string()) ++count[record["task_id"].get<std::string>()];
  }
  return count;
}

std::set<std::string> finished_tasks(ApiClient& api, const std::string& token) {
  std::set<std::string> ids;
  const Reply history = api.get("/api/v1/compute/tasks/history", token);
  for (const json& item : history.body["data"]) {
    ids.insert(item["id"].get<std::string>());
  }
  return ids;
}

TEST(CrashSafety, EveryAcknowledgedResultIsBookedExactlyOnceAfterSigkill) {
  TempDir dir;
  SubmissionLog ledger;
  {
    ServiceProcess service(dir.path());
    ApiClient api(service.port());
    const std::string token = api.sign_in("demo@zeq.local", "crash-test-pw");
    const std::string node = api.register_node(token, "crash-node");

    std::atomic<bool> stop{false};
    std::vector<std::thread> workers;
    for (int i = 0; i < 2; ++i) {
      workers.emplace_back(submit_until_stopped, service.port(), token, node, std::cref(stop),
                           std::ref(ledger));
    }
    const bool enough = eventually([&] {
      std::lock_guard lock(ledger.mutex);
      return ledger.acknowledged.size() >= 60;
    });
    service.kill_now();  // in the middle of the submissions
    stop = true;
    for (auto& worker : workers) worker.join();
    ASSERT_TRUE(enough) << "too few results were acknowledged before the deadline";
  }

  ServiceProcess restarted(dir.path());
  ApiClient api(restarted.port());
  const std::string token = api.sign_in("demo@zeq.local", "crash-test-pw");
  api.register_node(token, "crash-node");

  // Runs of a few milliseconds earn less than a unit, so not every finished
  // task has an earnings record; every acknowledged one is finished, and none
  // is paid twice.
  const auto finished = finished_tasks(api, token);
  for (const auto& [id, body] : ledger.acknowledged) EXPECT_TRUE(finished.count(id)) << id;
  for (const auto& [id, count] : bookings_by_task(api, token)) {
    EXPECT_EQ(count, 1) << id;
    EXPECT_TRUE(finished.count(id)) << id;
  }
  const double total = api.total_earnings(token);

  // Sending the acknowledged results again is answered but pays nothing more.
  for (const auto& [id, body] : ledger.acknowledged) {
    const Reply again = api.post("/api/v1/compute/tasks/result", body, token);
    EXPECT_EQ(again.body["success"], true) << again.text;
    EXPECT_EQ(again.body["data"]["duplicate"], true) << id;
  }
  EXPECT_DOUBLE_EQ(api.total_earnings(token), total);

  // A result whose answer was lost can be sent again and ends up booked once.
  for (const auto& [id, body] : ledger.unanswered) {
    EXPECT_EQ(api.post("/api/v1/compute/tasks/result", body, token).body["success"], true);
  }
  const auto finished_after = finished_tasks(api, token);
  for (const auto& [id, body] : ledger.unanswered) EXPECT_TRUE(finished_after.count(id)) << id;
  for (const auto& [id, count] : bookings_by_task(api, token)) EXPECT_EQ(count, 1) << id;
}

}  // namespace
}  // namespace zeq::service::testing
