// POST of a JSON body over libcurl, safe to call from several threads at once.
// Connections are kept by idle transfer handles that later requests take over,
// so requests to the service reuse their connections.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace zeq::api_client {

// The largest reply body the client reads; the service's replies are a few
// kilobytes, and the page gets whatever the client keeps.
inline constexpr std::size_t max_reply_bytes = 1 << 20;

struct HttpReply {
  enum class Outcome {
    complete,     // a status line and the whole body arrived
    not_sent,     // nothing arrived: no connection, no answer within the bound, …
    body_broken,  // a reply began but its body did not arrive completely, or was too large
  };
  Outcome outcome = Outcome::complete;
  long status = 0;
  std::string body;
  std::string failure;  // libcurl's description when the outcome is not complete
};

class HttpClient {
 public:
  explicit HttpClient(std::chrono::milliseconds timeout);
  ~HttpClient();
  HttpClient(const HttpClient&) = delete;
  HttpClient& operator=(const HttpClient&) = delete;

  // `headers` are whole header lines such as "Authorization: Bearer x".
  HttpReply post_json(const std::string& url, const std::string& body, const std::vector<std::string>& headers);

  // Ends every transfer on the way and every later one with a failure, so that
  // shutting down never waits for a silent service.
  void abort_all();

 private:
  struct Handle;
  std::unique_ptr<Handle> take_handle();
  void give_back(std::unique_ptr<Handle> handle);

  std::chrono::milliseconds timeout_;
  std::atomic<bool> aborting_{false};
  std::mutex idle_mutex_;
  std::vector<std::unique_ptr<Handle>> idle_;
};

}  // namespace zeq::api_client
