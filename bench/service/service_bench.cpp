// N simulated nodes (heartbeat, pull, submit) against the service on loopback.
// Reports requests per second and latency percentiles, next to a peer measured
// in the same run: the same clients calling /health, which touches no store.
// The two phases alternate over several repetitions, so that a load spike on a
// shared machine hits both sides; each figure is given as min/median/max.
//
// A further phase runs the same node loop with verification on: every result
// carries its real, honest output, so the service recomputes the light types
// and redoes a few parts of each heavy result on its check threads. An honest
// heavy result takes seconds to compute, so the benchmarked service hands out
// heavy tasks from a small fixed set of real-size parameters (drawn from the
// generator's own choices) whose results are computed once before the clock
// starts. A real node runs one heavy task at a time and finishes one every
// several seconds; each simulated node does the same: it keeps one heavy task
// in work and hands in its honest result --heavy-every seconds (4 by default)
// after taking it, the nodes' first ones spread over that interval, so that 16
// nodes bring about 4 heavy results a second. The other heavy tasks of its
// pulls it hands in without output, as the plain phase does, so that leases
// do not pile up and the two node phases make the same requests but for what
// the service checks. --verify 0 leaves the phase out.
#include "reference_worker.h"
#include "service.h"
#include "workloads.h"

#include <httplib.h>
#include <nlohmann/json.hpp>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>

namespace {

using nlohmann::json;
using Clock = std::chrono::steady_clock;
using zeq::service::Service;
using zeq::service::ServiceConfig;

struct Options {
  int nodes = 16;
  int seconds = 5;
  int repeats = 3;
  // Clients sending sign-ins for unknown accounts during a further phase; 0: no such phase.
  int sign_in_flood = 0;
  // The phase with verification on, and how often each node in it finishes a heavy task.
  bool verify = true;
  double heavy_every_s = 4;
};

// Latencies in microseconds per kind of request, merged from all threads.
class Samples {
 public:
  void add(const std::string& kind, std::vector<double>& values) {
    std::lock_guard lock(mutex_);
    auto& all = by_kind_[kind];
    all.insert(all.end(), values.begin(), values.end());
  }
  void add_failures(std::size_t count, const std::string& first) {
    std::lock_guard lock(mutex_);
    failures += count;
    if (first_failure.empty()) first_failure = first;
  }
  const std::map<std::string, std::vector<double>>& by_kind() const { return by_kind_; }
  std::size_t failures = 0;
  std::string first_failure;

 private:
  std::mutex mutex_;
  std::map<std::string, std::vector<double>> by_kind_;
};

double percentile(std::vector<double> values, double p) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  const auto index = static_cast<std::size_t>(p * static_cast<double>(values.size() - 1) + 0.5);
  return values[index];
}

struct Summary {
  double per_second = 0;
  double p50_ms = 0;
  double p99_ms = 0;
  std::size_t count = 0;
};

Summary summarize(const std::vector<double>& values, double seconds) {
  return {static_cast<double>(values.size()) / seconds, percentile(values, 0.50) / 1000.0,
          percentile(values, 0.99) / 1000.0, values.size()};
}

std::vector<double> merged(const Samples& samples) {
  std::vector<double> all;
  for (const auto& [kind, values] : samples.by_kind()) all.insert(all.end(), values.begin(), values.end());
  return all;
}

// One kept-open HTTP/1.1 connection. A request goes out in one send, headers
// and body together, as libcurl sends a small POST. httplib's client sends
// them apart and polls before each read and write: processor time of the load
// generator that the shared two cores would take from the service.
class Connection {
 public:
  // `source`: the loopback address to send from (host order), so that clients
  // can stand for different machines.
  explicit Connection(int port, std::uint32_t source = INADDR_LOOPBACK)
      : port_(port), source_(source) {}
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;
  ~Connection() { close_socket(); }

  // Sends one request and reads its reply. A kept-open connection the service
  // has closed in between is opened again once, as an HTTP client does.
  bool exchange(const std::string& request, int& status, std::string& body) {
    for (int attempt = 0; attempt < 2; ++attempt) {
      const bool reused = fd_ >= 0;
      if (!reused && !open_socket()) return false;
      bool answered = false;
      if (send_all(request) && read_reply(status, body, answered)) return true;
      close_socket();
      if (!reused || answered) return false;
    }
    return false;
  }
  std::string error;
  int retry_after_s = 0;  // of the last reply; 0 when it named none

 private:
  bool open_socket() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd_ < 0) return fail_system("socket");
    const int on = 1;
    setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    const timeval timeout{30, 0};
    setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
    if (source_ != INADDR_LOOPBACK) {
      sockaddr_in from{};
      from.sin_family = AF_INET;
      from.sin_addr.s_addr = htonl(source_);
      if (::bind(fd_, reinterpret_cast<const sockaddr*>(&from), sizeof from) != 0) {
        fail_system("bind");
        close_socket();
        return false;
      }
    }
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<std::uint16_t>(port_));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd_, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
      fail_system("connect");
      close_socket();
      return false;
    }
    return true;
  }
  void close_socket() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
    buffer_.clear();
  }
  bool fail(std::string why) {
    error = std::move(why);
    return false;
  }
  bool fail_system(const char* what) {
    return fail(std::string(what) + ": " + std::strerror(errno));
  }
  bool send_all(std::string_view data) {
    while (!data.empty()) {
      const ssize_t sent = ::send(fd_, data.data(), data.size(), MSG_NOSIGNAL);
      if (sent <= 0) return fail_system("send");
      data.remove_prefix(static_cast<std::size_t>(sent));
    }
    return true;
  }
  // Reads more into the buffer; false at the end of the stream or on an error.
  bool receive(bool& answered) {
    char chunk[16384];
    const ssize_t got = ::recv(fd_, chunk, sizeof chunk, 0);
    if (got == 0) return fail("connection closed");
    if (got < 0) return fail_system("recv");
    answered = true;
    buffer_.append(chunk, static_cast<std::size_t>(got));
    return true;
  }
  bool read_reply(int& status, std::string& body, bool& answered) {
    std::size_t header_end;
    while ((header_end = buffer_.find("\r\n\r\n")) == std::string::npos) {
      if (!receive(answered)) return false;
    }
    std::string head = buffer_.substr(0, header_end);
    std::transform(head.begin(), head.end(), head.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    if (head.rfind("http/1.1 ", 0) != 0) return fail("not an HTTP reply");
    status = std::atoi(head.c_str() + 9);
    constexpr std::string_view kLength = "\r\ncontent-length:";
    const std::size_t length_at = head.find(kLength);
    if (length_at == std::string::npos) return fail("reply without a length");
    const auto length = static_cast<std::size_t>(
        std::strtoull(head.c_str() + length_at + kLength.size(), nullptr, 10));
    const std::size_t body_start = header_end + 4;
    while (buffer_.size() < body_start + length) {
      if (!receive(answered)) return false;
    }
    body.assign(buffer_, body_start, length);
    buffer_.erase(0, body_start + length);
    constexpr std::string_view kRetryAfter = "\r\nretry-after:";
    const std::size_t retry_at = head.find(kRetryAfter);
    retry_after_s = retry_at == std::string::npos
                        ? 0
                        : std::atoi(head.c_str() + retry_at + kRetryAfter.size());
    if (head.find("\r\nconnection: close") != std::string::npos) close_socket();
    return true;
  }

  int port_;
  std::uint32_t source_;
  int fd_ = -1;
  std::string buffer_;
};

// One client thread: keeps its connection open and times each request.
class Timed {
 public:
  explicit Timed(int port, std::uint32_t source = INADDR_LOOPBACK) : connection_(port, source) {}

  // The reply is parsed only when the caller reads it (`wanted`): parsing the
  // others would spend the processor the service is measured on; its text
  // stays in `last_reply`. With `busy_ok` a 429 is an answer too (a heavy
  // result the checks had no room for), timed under the kind with "-429".
  json call(const std::string& kind, const std::string& method, const std::string& path,
            const json& body, const std::string& token, bool wanted = false,
            bool busy_ok = false) {
    std::string request = method + " " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\n";
    if (!token.empty()) request += "Authorization: Bearer " + token + "\r\n";
    std::string content;
    if (method != "GET") {
      content = body.dump();
      request += "Content-Type: application/json\r\nContent-Length: " +
                 std::to_string(content.size()) + "\r\n";
    }
    request += "\r\n";
    request += content;
    const auto start = Clock::now();
    const bool exchanged = connection_.exchange(request, last_status, last_reply);
    const auto micros =
        std::chrono::duration<double, std::micro>(Clock::now() - start).count();
    if (exchanged && busy_ok && last_status == 429) {
      retry_after_s = connection_.retry_after_s;
      latencies[kind + "-429"].push_back(micros);
      return nullptr;
    }
    if (!exchanged || last_status != 200) {
      ++failures;
      if (first_failure.empty()) {
        first_failure = method + " " + path + ": " +
                        (exchanged ? std::to_string(last_status) + " " + last_reply.substr(0, 200)
                                   : connection_.error);
      }
      if (!exchanged) last_status = 0;
      return nullptr;
    }
    latencies[kind].push_back(micros);
    return wanted ? json::parse(last_reply, nullptr, false) : json();
  }

  std::map<std::string, std::vector<double>> latencies;
  std::size_t failures = 0;
  std::string first_failure;
  int last_status = 0;
  std::string last_reply;
  int retry_after_s = 0;  // of the last 429

 private:
  Connection connection_;
};

void flush(Timed& timed, Samples& samples) {
  for (auto& [kind, values] : timed.latencies) samples.add(kind, values);
  samples.add_failures(timed.failures, timed.first_failure);
}

json result_body(const json& task, const std::string& node) {
  const std::string type = task["type"];
  // The checked types whose honest result is cheap to make go in the executor's
  // form; the rest in the queue route's fixed form, which carries no output and
  // is recorded without pay.
  if (type == "hash_calculation" || type == "data_compression" || type == "data_analysis") {
    return {{"taskId", task["id"]},
            {"nodeId", node},
            {"status", "success"},
            {"result", zeq::service::reference_result(type, task["data"])},
            {"metrics", {{"duration", 0.01}}}};
  }
  return {{"task_id", task["id"]},
          {"result", {{"status", "completed"}, {"execution_time", 10}}}};
}

// ---- Verification on ------------------------------------------------------------

bool is_heavy(std::string_view type) {
  return type == "image_processing" || type == "video_encoding" || type == "ai_inference" ||
         type == "model_training";
}

// The heavy tasks the benchmarked service hands out: real-size ones, each
// choice from the generator's own, from the cheapest to the dearest to run
// and to check (PNG at level 9, VP9 at 1080p, the most samples and epochs).
std::vector<std::pair<std::string, json>> heavy_parameter_sets() {
  return {
      {"image_processing",
       {{"operation", "resize"}, {"width", 3200}, {"height", 1800}, {"format", "jpeg"},
        {"seed", "8113405927356411261"}}},
      {"image_processing",
       {{"operation", "filter"}, {"width", 3840}, {"height", 2160}, {"format", "webp"},
        {"seed", "1442695040888963407"}}},
      {"image_processing",
       {{"operation", "compress"}, {"width", 4096}, {"height", 2048}, {"format", "png"},
        {"seed", "6364136223846793005"}}},
      {"video_encoding",
       {{"codec", "h264"}, {"resolution", "480p"}, {"bitrate", "2500k"}, {"duration", 30},
        {"seed", "3935559000370003845"}}},
      {"video_encoding",
       {{"codec", "vp9"}, {"resolution", "720p"}, {"bitrate", "5000k"}, {"duration", 60},
        {"seed", "2862933555777941757"}}},
      {"video_encoding",
       {{"codec", "vp9"}, {"resolution", "1080p"}, {"bitrate", "8000k"}, {"duration", 120},
        {"seed", "9600629759793949339"}}},
      {"ai_inference",
       {{"modelType", "classification"}, {"samples", 512}, {"seed", "7046029254386353131"}}},
      {"ai_inference",
       {{"modelType", "detection"}, {"samples", 768}, {"seed", "1181783497276652981"}}},
      {"ai_inference",
       {{"modelType", "segmentation"}, {"samples", 1024}, {"seed", "2685821657736338717"}}},
      {"model_training",
       {{"epochs", 8}, {"batchSize", 16}, {"learningRate", 0.01}, {"seed", "6549586347396845409"}}},
      {"model_training",
       {{"epochs", 20}, {"batchSize", 32}, {"learningRate", 0.001},
        {"seed", "4292484099903637661"}}},
      {"model_training",
       {{"epochs", 40}, {"batchSize", 64}, {"learningRate", 0.0005},
        {"seed", "1865811235122147685"}}},
  };
}

// Honest outputs, computed before any phase is timed.
struct HonestResults {
  std::map<std::string, std::vector<json>, std::less<>> heavy_params;
  std::unordered_map<std::string, json> heavy_output;  // by the parameters' JSON text
  std::map<std::int64_t, json> compute_output;          // by complexity: only three are made
  double seconds = 0;
  std::size_t largest_output_bytes = 0;
};

std::shared_ptr<const HonestResults> compute_honest_results() {
  auto honest = std::make_shared<HonestResults>();
  const int threads = std::max(1, static_cast<int>(std::thread::hardware_concurrency()));
  const auto start = Clock::now();
  for (auto& [type, params] : heavy_parameter_sets()) {
    json output = zeq::service::reference_result(type, params, threads);
    honest->largest_output_bytes =
        std::max(honest->largest_output_bytes, output.dump().size());
    honest->heavy_output.emplace(params.dump(), std::move(output));
    honest->heavy_params[type].push_back(std::move(params));
  }
  for (const std::int64_t complexity : {200000, 500000, 1000000}) {
    honest->compute_output.emplace(
        complexity, zeq::service::reference_result("compute", {{"complexity", complexity}}));
  }
  honest->seconds = std::chrono::duration<double>(Clock::now() - start).count();
  return honest;
}

// The generator's tasks, but heavy ones from the fixed set.
std::function<json(std::string_view, std::mt19937_64&)> task_params_from(
    std::shared_ptr<const HonestResults> honest) {
  return [honest](std::string_view type, std::mt19937_64& random) -> json {
    const auto sets = honest->heavy_params.find(type);
    if (sets == honest->heavy_params.end()) {
      return zeq::service::generate_task_of_type(type, random).params;
    }
    const auto& choices = sets->second;
    return choices[std::uniform_int_distribution<std::size_t>(0, choices.size() - 1)(random)];
  };
}

json executor_body(const json& task, const std::string& node, json output, double seconds) {
  return {{"taskId", task["id"]},
          {"nodeId", node},
          {"status", "success"},
          {"result", std::move(output)},
          {"metrics", {{"duration", seconds}}}};
}

json outputless_body(const json& task) {
  return {{"task_id", task["id"]},
          {"result", {{"status", "completed"}, {"execution_time", 10}}}};
}

// The light types' results each recomputed by the service, timed apart.
std::string light_label(std::string_view type) {
  if (type == "data_analysis") return "analysis";
  if (type == "hash_calculation") return "hash";
  if (type == "data_compression") return "compress";
  return std::string(type);
}

// What the service said to honest results. Any refusal, and a heavy result
// taken without its check, is a fault of the service or of the workloads.
struct CheckTally {
  std::atomic<std::size_t> passed{0};         // heavy results checked and paid
  std::atomic<std::size_t> busy{0};           // heavy results answered 429, sent again later
  std::atomic<std::size_t> heavy_refused{0};  // heavy results the check refused
  std::atomic<std::size_t> unpaid{0};         // heavy results recorded without a check
  std::atomic<std::size_t> light_refused{0};  // light results the recomputation refused
  std::mutex mutex;
  std::string first_fault;
  void fault(const std::string& type, const json& data, const std::string& reply) {
    std::lock_guard lock(mutex);
    if (first_fault.empty()) {
      first_fault = type + " " + data.dump().substr(0, 300) + ": " + reply.substr(0, 300);
    }
  }
  std::size_t faults() const { return heavy_refused + unpaid + light_refused; }
};

// A submission refused in the service's own words: 200 with "success": false.
bool refused(const std::string& reply) {
  return reply.find(R"("success":false)") != std::string::npos;
}

// The node loop with an honest output in every result; see the top of the file
// for how the heavy ones are paced.
void run_checked_node(int port, const std::string& token, const std::string& node,
                      const HonestResults& honest, double heavy_every_s, double first_due_s,
                      Clock::time_point until, Samples& samples, CheckTally& tally) {
  const auto seconds = [](double s) {
    return std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(s));
  };
  struct InWork {
    std::string type;
    json data;
    json body;
    Clock::time_point due;
  };
  std::optional<InWork> in_work;
  double next_work_s = first_due_s;
  Timed timed(port);
  while (Clock::now() < until) {
    timed.call("heartbeat", "POST", "/api/v1/compute/clients/heartbeat",
               {{"nodeId", node}, {"status", "online"}, {"cpuUsage", 40}}, token);
    const json pulled = timed.call("pull", "POST", "/api/v1/compute/tasks/pull",
                                   {{"nodeId", node}, {"maxTasks", 5}}, token, true);
    if (pulled.is_object()) {
      for (const json& task : pulled["data"]["tasks"]) {
        const std::string type = task["type"];
        if (is_heavy(type)) {
          const auto output = honest.heavy_output.find(task["data"].dump());
          if (!in_work && output != honest.heavy_output.end()) {
            in_work = InWork{type, task["data"],
                             executor_body(task, node, output->second, next_work_s),
                             Clock::now() + seconds(next_work_s)};
            next_work_s = heavy_every_s;
          } else {
            timed.call("unchecked", "POST", "/api/v1/compute/tasks/result",
                       outputless_body(task), token);
          }
          continue;
        }
        const auto cached = type == "compute"
                                ? honest.compute_output.find(task["data"].value("complexity", 0))
                                : honest.compute_output.end();
        json output = cached != honest.compute_output.end()
                          ? cached->second
                          : zeq::service::reference_result(type, task["data"]);
        timed.call(light_label(type), "POST", "/api/v1/compute/tasks/result",
                   executor_body(task, node, std::move(output), 0.01), token);
        if (timed.last_status == 200 && refused(timed.last_reply)) {
          ++tally.light_refused;
          tally.fault(type, task["data"], timed.last_reply);
        }
      }
    }
    if (in_work && Clock::now() >= in_work->due) {
      timed.call("check", "POST", "/api/v1/compute/tasks/result", in_work->body, token, false,
                 true);
      if (timed.last_status == 429) {
        // Sent again once the service says there is room, as the client does.
        ++tally.busy;
        in_work->due = Clock::now() + std::chrono::seconds(std::max(1, timed.retry_after_s));
      } else {
        if (timed.last_status == 200) {
          if (refused(timed.last_reply)) {
            ++tally.heavy_refused;
            tally.fault(in_work->type, in_work->data, timed.last_reply);
          } else if (timed.last_reply.find(R"("paid":true)") == std::string::npos) {
            ++tally.unpaid;
            tally.fault(in_work->type, in_work->data, timed.last_reply);
          } else {
            ++tally.passed;
          }
        }
        in_work.reset();
      }
    }
  }
  flush(timed, samples);
}

void run_node(int port, const std::string& token, const std::string& node,
              Clock::time_point until, Samples& samples) {
  Timed timed(port);
  while (Clock::now() < until) {
    timed.call("heartbeat", "POST", "/api/v1/compute/clients/heartbeat",
               {{"nodeId", node}, {"status", "online"}, {"cpuUsage", 40}}, token);
    const json pulled = timed.call("pull", "POST", "/api/v1/compute/tasks/pull",
                                   {{"nodeId", node}, {"maxTasks", 5}}, token, true);
    if (!pulled.is_object()) continue;
    for (const json& task : pulled["data"]["tasks"]) {
      timed.call("submit", "POST", "/api/v1/compute/tasks/result", result_body(task, node), token);
    }
  }
  flush(timed, samples);
}

// What the sign-in flood got back.
struct FloodTally {
  std::atomic<std::size_t> answered{0};  // the hash ran: "邮箱或密码错误"
  std::atomic<std::size_t> held{0};      // 429: the hashing queue was full, or the address waits
  std::atomic<std::size_t> broken{0};    // anything else
};

// Sign-ins for accounts that do not exist, back to back, each flooding client
// from a loopback address of its own; after a 429 it waits 50 ms rather than
// spin, so that the load generator does not take the processor it measures.
void run_flood(int port, int client, Clock::time_point until, FloodTally& tally) {
  Timed timed(port, INADDR_LOOPBACK + 16 + static_cast<std::uint32_t>(client));
  for (int n = 0; Clock::now() < until; ++n) {
    timed.call("login", "POST", "/api/v1/auth/login",
               {{"email", "flood-" + std::to_string(client) + "-" + std::to_string(n) +
                              "@example.com"},
                {"password", "wrong-password"}},
               "");
    if (timed.last_status == 200) {
      ++tally.answered;
    } else if (timed.last_status == 429) {
      ++tally.held;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    } else {
      ++tally.broken;
    }
  }
}

void run_health(int port, Clock::time_point until, Samples& samples) {
  Timed timed(port);
  while (Clock::now() < until) timed.call("health", "GET", "/api/v1/health", nullptr, "");
  flush(timed, samples);
}

// Processor time of the whole process (the service and the simulated nodes),
// which a busy shared machine disturbs less than requests per second.
double process_cpu_us() {
  timespec cpu{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &cpu);
  return static_cast<double>(cpu.tv_sec) * 1e6 + static_cast<double>(cpu.tv_nsec) / 1e3;
}

template <typename Work>
double run_threads(int count, int seconds, Work work) {
  const auto start = Clock::now();
  const auto until = start + std::chrono::seconds(seconds);
  std::vector<std::thread> threads;
  for (int i = 0; i < count; ++i) threads.emplace_back(work, i, until);
  for (auto& t : threads) t.join();
  return std::chrono::duration<double>(Clock::now() - start).count();
}

Options parse(int argc, char** argv) {
  Options options;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string flag = argv[i];
    const int value = std::atoi(argv[i + 1]);
    const double real = std::strtod(argv[i + 1], nullptr);
    if (flag == "--nodes" && value > 0) options.nodes = value;
    else if (flag == "--seconds" && value > 0) options.seconds = value;
    else if (flag == "--repeats" && value > 0) options.repeats = value;
    else if (flag == "--sign-in-flood" && value >= 0) options.sign_in_flood = value;
    else if (flag == "--verify" && (value == 0 || value == 1)) options.verify = value == 1;
    else if (flag == "--heavy-every" && real > 0) options.heavy_every_s = real;
    else {
      std::fprintf(stderr, "usage: zeq-service-bench [--nodes N] [--seconds S] [--repeats R]"
                           " [--sign-in-flood CLIENTS] [--verify 0|1] [--heavy-every SECONDS]\n");
      std::exit(2);
    }
  }
  return options;
}

// One figure over the repetitions.
struct Spread {
  std::vector<double> values;
  void add(double value) { values.push_back(value); }
  double min() const { return *std::min_element(values.begin(), values.end()); }
  double max() const { return *std::max_element(values.begin(), values.end()); }
  double median() const {
    std::vector<double> sorted = values;
    std::sort(sorted.begin(), sorted.end());
    const std::size_t n = sorted.size();
    return n % 2 ? sorted[n / 2] : (sorted[n / 2 - 1] + sorted[n / 2]) / 2;
  }
};

// Throughput, p50 and p99 of one kind of request over the repetitions.
struct KindSpread {
  Spread per_second, p50_ms, p99_ms;
  std::size_t count = 0;
  void add(const Summary& s) {
    per_second.add(s.per_second);
    p50_ms.add(s.p50_ms);
    p99_ms.add(s.p99_ms);
    count += s.count;
  }
};

void print_spread(const char* name, const KindSpread& s) {
  std::printf("  %-10s %8zu requests  req/s %8.1f /%8.1f /%8.1f  p50 ms %6.2f /%6.2f /%6.2f"
              "  p99 ms %6.2f /%6.2f /%6.2f\n",
              name, s.count, s.per_second.min(), s.per_second.median(), s.per_second.max(),
              s.p50_ms.min(), s.p50_ms.median(), s.p50_ms.max(), s.p99_ms.min(),
              s.p99_ms.median(), s.p99_ms.max());
}

}  // namespace

int main(int argc, char** argv) {
  const Options options = parse(argc, argv);
  std::string pattern = (std::filesystem::temp_directory_path() / "zeq-service-bench-XXXXXX");
  if (!mkdtemp(pattern.data())) return 1;
  const std::filesystem::path dir = pattern;

  int exit_code = 0;
  std::shared_ptr<const HonestResults> honest;
  if (options.verify) {
    try {
      honest = compute_honest_results();
    } catch (const std::exception& e) {
      std::fprintf(stderr, "zeq-service-bench: an honest heavy result could not be made: %s\n",
                   e.what());
      return 1;
    }
    std::printf("honest results of %zu real-size heavy tasks and 3 sums made in %.1f s"
                " (largest output %zu bytes)\n",
                honest->heavy_output.size(), honest->seconds, honest->largest_output_bytes);
  }
  {
    ServiceConfig config;
    config.data_dir = dir;
    config.log_requests = false;
    config.rate_limit_per_minute = 0;
    // Every simulated node signs up and in from the one loopback address.
    config.sign_ups_per_hour_per_address = 0;
    config.sign_ins_per_minute_per_address = 0;
    // Sign-in is not what the node phases measure; the flood needs the real cost.
    config.pbkdf2_iterations = options.sign_in_flood > 0 ? ServiceConfig{}.pbkdf2_iterations : 1000;
    config.worker_threads = options.nodes + 4;
    if (honest) config.make_task_params = task_params_from(honest);
    Service service(config);
    const int port = service.bind(0);
    std::thread server([&] { service.run(); });
    while (!service.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(5));

    // Accounts, sessions and nodes are made before the clock starts.
    std::vector<std::string> tokens, nodes;
    httplib::Client setup("127.0.0.1", port);
    for (int i = 0; i < options.nodes; ++i) {
      const std::string email = "bench" + std::to_string(i) + "@example.com";
      setup.Post("/api/v1/auth/register",
                 json{{"email", email}, {"username", "bench" + std::to_string(i)},
                      {"password", "bench-password"}}.dump(),
                 "application/json");
      auto login = setup.Post("/api/v1/auth/login",
                              json{{"email", email}, {"password", "bench-password"}}.dump(),
                              "application/json");
      tokens.push_back(json::parse(login->body)["token"]);
      httplib::Headers auth{{"Authorization", "Bearer " + tokens.back()}};
      auto registered = setup.Post("/api/v1/compute/clients/register", auth,
                                   json{{"id", "bench-node-" + std::to_string(i)},
                                        {"computePower", 400}}.dump(),
                                   "application/json");
      nodes.push_back(json::parse(registered->body)["nodeId"]);
    }

    KindSpread peer;
    std::map<std::string, KindSpread> kinds;
    Spread throughput_ratio, p99_ratio, cpu_per_request_us;
    KindSpread flooded;
    Spread flood_p99_ratio;
    FloodTally flood;
    std::map<std::string, KindSpread> checked_kinds;
    Spread checked_throughput_ratio, checked_p99_ratio, checked_cpu_per_request_us;
    Spread waiting_for_checks;  // share of the nodes' time spent waiting for heavy results' answers
    CheckTally checks;
    double checked_seconds_total = 0;
    std::size_t failures = 0, peer_failures = 0;
    std::string first_failure;
    const auto stats_before = service.store_stats();
    double node_seconds_total = 0;
    for (int rep = 0; rep < options.repeats; ++rep) {
      Samples health;
      const double health_seconds = run_threads(
          options.nodes, options.seconds,
          [&](int, Clock::time_point until) { run_health(port, until, health); });
      Samples traffic;
      const double cpu_before = process_cpu_us();
      const double node_seconds =
          run_threads(options.nodes, options.seconds, [&](int i, Clock::time_point until) {
            run_node(port, tokens[static_cast<std::size_t>(i)],
                     nodes[static_cast<std::size_t>(i)], until, traffic);
          });
      const double node_cpu_us = process_cpu_us() - cpu_before;
      node_seconds_total += node_seconds;
      const Summary peer_now = summarize(merged(health), health_seconds);
      const Summary all_now = summarize(merged(traffic), node_seconds);
      peer.add(peer_now);
      kinds["all"].add(all_now);
      for (const auto& [kind, values] : traffic.by_kind()) {
        kinds[kind].add(summarize(values, node_seconds));
      }
      const double cpu_per_request =
          all_now.count ? node_cpu_us / static_cast<double>(all_now.count) : 0.0;
      cpu_per_request_us.add(cpu_per_request);
      throughput_ratio.add(peer_now.per_second > 0 ? all_now.per_second / peer_now.per_second
                                                   : 0.0);
      p99_ratio.add(peer_now.p99_ms > 0 ? all_now.p99_ms / peer_now.p99_ms : 0.0);
      failures += traffic.failures;
      if (first_failure.empty()) first_failure = traffic.first_failure;
      peer_failures += health.failures;
      std::printf("repetition %d: peer %.1f req/s p99 %.2f ms; nodes %.1f req/s p99 %.2f ms,"
                  " %.0f us of processor per request\n",
                  rep + 1, peer_now.per_second, peer_now.p99_ms, all_now.per_second,
                  all_now.p99_ms, cpu_per_request);
      if (honest) {
        Samples checked;
        const double checked_cpu_before = process_cpu_us();
        const double seconds =
            run_threads(options.nodes, options.seconds, [&](int i, Clock::time_point until) {
              // Node i's first heavy result is due after (i + 1) / nodes of the interval.
              const double first_due_s =
                  options.heavy_every_s * (i + 1) / static_cast<double>(options.nodes);
              run_checked_node(port, tokens[static_cast<std::size_t>(i)],
                               nodes[static_cast<std::size_t>(i)], *honest,
                               options.heavy_every_s, first_due_s, until, checked, checks);
            });
        const double checked_cpu_us = process_cpu_us() - checked_cpu_before;
        checked_seconds_total += seconds;
        node_seconds_total += seconds;
        const Summary checked_now = summarize(merged(checked), seconds);
        checked_kinds["all"].add(checked_now);
        for (const auto& [kind, values] : checked.by_kind()) {
          checked_kinds[kind].add(summarize(values, seconds));
        }
        const double per_request =
            checked_now.count ? checked_cpu_us / static_cast<double>(checked_now.count) : 0.0;
        checked_cpu_per_request_us.add(per_request);
        checked_throughput_ratio.add(
            peer_now.per_second > 0 ? checked_now.per_second / peer_now.per_second : 0.0);
        checked_p99_ratio.add(peer_now.p99_ms > 0 ? checked_now.p99_ms / peer_now.p99_ms : 0.0);
        double waited_us = 0;
        for (const auto& [kind, values] : checked.by_kind()) {
          if (kind.starts_with("check")) {
            for (const double us : values) waited_us += us;
          }
        }
        waiting_for_checks.add(waited_us / (1e6 * seconds * options.nodes));
        failures += checked.failures;
        if (first_failure.empty()) first_failure = checked.first_failure;
        std::printf("  verification on: nodes %.1f req/s p99 %.2f ms, %.0f us of processor per"
                    " request\n",
                    checked_now.per_second, checked_now.p99_ms, per_request);
      }
      if (options.sign_in_flood > 0) {
        // The same node traffic while the flood runs beside it.
        Samples under_flood;
        std::thread flooder([&] {
          run_threads(options.sign_in_flood, options.seconds,
                      [&](int i, Clock::time_point until) { run_flood(port, i, until, flood); });
        });
        const double seconds =
            run_threads(options.nodes, options.seconds, [&](int i, Clock::time_point until) {
              run_node(port, tokens[static_cast<std::size_t>(i)],
                       nodes[static_cast<std::size_t>(i)], until, under_flood);
            });
        flooder.join();
        const Summary flooded_now = summarize(merged(under_flood), seconds);
        flooded.add(flooded_now);
        flood_p99_ratio.add(all_now.p99_ms > 0 ? flooded_now.p99_ms / all_now.p99_ms : 0.0);
        failures += under_flood.failures;
        if (first_failure.empty()) first_failure = under_flood.first_failure;
        std::printf("  under a sign-in flood: nodes %.1f req/s p99 %.2f ms (%.2f x without)\n",
                    flooded_now.per_second, flooded_now.p99_ms,
                    all_now.p99_ms > 0 ? flooded_now.p99_ms / all_now.p99_ms : 0.0);
      }
    }
    const auto stats_after = service.store_stats();

    std::printf("zeq-service-bench: %d nodes, %d s per phase, %d repetitions (min / median / max),"
                " loopback, %u hardware threads\n",
                options.nodes, options.seconds, options.repeats,
                std::thread::hardware_concurrency());
    std::printf("peer (GET /health, no store):\n");
    print_spread("health", peer);
    std::printf("node traffic (heartbeat, pull 5, submit each):\n");
    for (const auto& [kind, spread] : kinds) {
      if (kind != "all") print_spread(kind.c_str(), spread);
    }
    print_spread("all", kinds["all"]);
    std::printf("ratio to peer: throughput %.3f / %.3f / %.3f, p99 latency %.2f / %.2f / %.2f\n",
                throughput_ratio.min(), throughput_ratio.median(), throughput_ratio.max(),
                p99_ratio.min(), p99_ratio.median(), p99_ratio.max());
    if (options.sign_in_flood > 0) {
      std::printf("node traffic under a flood of %d sign-in clients:\n", options.sign_in_flood);
      print_spread("all", flooded);
      std::printf("p99 under the flood / without it: %.2f / %.2f / %.2f\n", flood_p99_ratio.min(),
                  flood_p99_ratio.median(), flood_p99_ratio.max());
      std::printf("flood: %zu sign-ins hashed and refused, %zu told to wait (429), %zu other;"
                  " at most %d hashes at once\n",
                  flood.answered.load(), flood.held.load(), flood.broken.load(),
                  service.hasher().peak_running());
    }
    std::printf("processor per node request (service and simulated nodes together): "
                "%.0f / %.0f / %.0f us\n",
                cpu_per_request_us.min(), cpu_per_request_us.median(), cpu_per_request_us.max());
    if (honest) {
      std::printf("node traffic with verification on (honest outputs; one heavy result per node"
                  " every %g s, checked on the service's check threads):\n",
                  options.heavy_every_s);
      for (const auto& [kind, spread] : checked_kinds) {
        if (kind != "all") print_spread(kind.c_str(), spread);
      }
      const KindSpread& all = checked_kinds["all"];
      print_spread("all", all);
      std::printf("ratio to peer: throughput %.3f / %.3f / %.3f, p99 latency %.2f / %.2f / %.2f\n",
                  checked_throughput_ratio.min(), checked_throughput_ratio.median(),
                  checked_throughput_ratio.max(), checked_p99_ratio.min(),
                  checked_p99_ratio.median(), checked_p99_ratio.max());
      std::printf("processor per request with verification on (service, its checks and the"
                  " simulated nodes): %.0f / %.0f / %.0f us\n",
                  checked_cpu_per_request_us.min(), checked_cpu_per_request_us.median(),
                  checked_cpu_per_request_us.max());
      const std::size_t ran = checks.passed + checks.heavy_refused;
      std::printf("heavy checks: %zu ran (%.1f a second; %zu passed, %zu refused), %zu answered"
                  " 429 (the check pool was full; sent again after Retry-After), %zu taken without a check;"
                  " light results refused: %zu\n",
                  ran,
                  checked_seconds_total > 0 ? static_cast<double>(ran) / checked_seconds_total
                                            : 0.0,
                  checks.passed.load(), checks.heavy_refused.load(), checks.busy.load(),
                  checks.unpaid.load(), checks.light_refused.load());
      // A node's loop waits for its heavy result's answer, as the client's
      // task loop waits for its submission; meanwhile that node sends nothing.
      std::printf("share of the nodes' time spent waiting for heavy results' answers:"
                  " %.1f / %.1f / %.1f %%\n",
                  100 * waiting_for_checks.min(), 100 * waiting_for_checks.median(),
                  100 * waiting_for_checks.max());
      if (!checks.first_fault.empty()) {
        std::printf("FAULT: an honest result was not paid: %s\n", checks.first_fault.c_str());
      }
      const bool met = all.per_second.median() >= 5000 && all.p99_ms.median() < 20;
      std::printf("goal: >= 5000 requests/s with p99 < 20 ms; median %.0f requests/s, p99 %.2f ms:"
                  " %s\n",
                  all.per_second.median(), all.p99_ms.median(), met ? "met" : "not met");
    }
    const auto commits = stats_after.commits - stats_before.commits;
    const auto writes = stats_after.writes - stats_before.writes;
    std::printf("store: %llu writes in %llu commits (%.1f per fsync), %.0f commits/s\n",
                static_cast<unsigned long long>(writes), static_cast<unsigned long long>(commits),
                commits ? static_cast<double>(writes) / static_cast<double>(commits) : 0.0,
                node_seconds_total > 0 ? static_cast<double>(commits) / node_seconds_total : 0.0);
    std::error_code no_log;
    const auto log_bytes = std::filesystem::file_size(dir / "service.db-wal", no_log);
    const auto writer_cpu_us = stats_after.writer_cpu_us - stats_before.writer_cpu_us;
    std::printf("writer: %.1f s running work, %.1f s committing; %.1f s of processor, %.0f us per write\n",
                static_cast<double>(stats_after.work_us - stats_before.work_us) / 1e6,
                static_cast<double>(stats_after.commit_us - stats_before.commit_us) / 1e6,
                static_cast<double>(writer_cpu_us) / 1e6,
                writes ? static_cast<double>(writer_cpu_us) / static_cast<double>(writes) : 0.0);
    std::printf("store: %llu checkpoints, log file %.1f MB at the end\n",
                static_cast<unsigned long long>(stats_after.checkpoints - stats_before.checkpoints),
                no_log ? 0.0 : static_cast<double>(log_bytes) / 1e6);
    std::printf("failed requests: %zu (peer %zu)\n", failures, peer_failures);
    if (!first_failure.empty()) std::printf("first failure: %s\n", first_failure.c_str());
    if (failures > 0 || checks.faults() > 0) exit_code = 1;

    service.stop();
    server.join();
  }
  std::error_code ignored;
  std::filesystem::remove_all(dir, ignored);
  return exit_code;
}
