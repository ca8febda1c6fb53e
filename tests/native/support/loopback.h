// Stand-ins for the network service on the loopback interface: a scriptable
// HTTP service that records what it receives, a port nobody listens on, a
// listener that never answers and one that breaks off its reply.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <httplib.h>

#include <chrono>
#include <cstdio>
#include <condition_variable>
#include <functional>
#include <future>
#include <map>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace zeq::testing {

using namespace std::chrono_literals;

// Deadline for things that should happen at once; generous for loaded machines.
inline constexpr auto patience = 20s;

struct Received {
  std::string path;
  std::string body;
  std::string content_type;
  std::optional<std::string> authorization;
  int remote_port = 0;
};

struct Answer {
  int status = 200;
  std::string body;
  std::string content_type = "application/json";
};

class LoopbackService {
 public:
  using Responder = std::function<Answer(const Received&)>;

  LoopbackService() {
    server_.set_keep_alive_timeout(1);
    server_.Post(".*", [this](const httplib::Request& request, httplib::Response& response) {
      Received received{request.path, request.body, request.get_header_value("Content-Type"), std::nullopt,
                        request.remote_port};
      if (request.has_header("Authorization")) received.authorization = request.get_header_value("Authorization");
      Responder responder;
      {
        std::lock_guard lock(mutex_);
        received_.push_back(received);
        const auto found = responders_.find(request.path);
        if (found != responders_.end()) responder = found->second;
      }
      arrived_.notify_all();
      const Answer answer = responder ? responder(received) : Answer{404, R"({"success":false})"};
      response.status = answer.status;
      response.set_content(answer.body, answer.content_type.c_str());
    });
    port_ = server_.bind_to_any_port("127.0.0.1");
    if (port_ <= 0) throw std::runtime_error("cannot bind the loopback service");
    thread_ = std::thread([this] { server_.listen_after_bind(); });
    // stop() only works once the accept loop runs.
    const auto deadline = std::chrono::steady_clock::now() + patience;
    while (!server_.is_running() && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(1ms);
  }

  ~LoopbackService() {
    server_.stop();
    thread_.join();
  }

  std::string base_url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/api/v1"; }

  void on(const std::string& path, Responder responder) {
    std::lock_guard lock(mutex_);
    responders_["/api/v1" + path] = std::move(responder);
  }
  void reply(const std::string& path, Answer answer) {
    on(path, [answer](const Received&) { return answer; });
  }

  std::vector<Received> received() const {
    std::lock_guard lock(mutex_);
    return received_;
  }

  // Waits until a request for `path` has arrived.
  bool wait_for(const std::string& path) {
    std::unique_lock lock(mutex_);
    return arrived_.wait_for(lock, patience, [&] {
      for (const auto& r : received_) {
        if (r.path == "/api/v1" + path) return true;
      }
      return false;
    });
  }

 private:
  httplib::Server server_;
  int port_ = 0;
  std::thread thread_;
  mutable std::mutex mutex_;
  std::condition_variable arrived_;
  std::map<std::string, Responder> responders_;
  std::vector<Received> received_;
};

// A TCP socket on a loopback port. Bound and listening, the kernel accepts
// connections into the backlog even when nobody calls accept().
class RawListener {
 public:
  RawListener() {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(fd_, 16) != 0 || ::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
      throw std::runtime_error("cannot open a loopback listener");
    }
    port_ = ntohs(address.sin_port);
  }
  ~RawListener() { close(); }
  RawListener(const RawListener&) = delete;
  RawListener& operator=(const RawListener&) = delete;

  void close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }
  int fd() const { return fd_; }
  std::string base_url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/api/v1"; }

 private:
  int fd_ = -1;
  int port_ = 0;
};

// A loopback address where nothing listens: connections are refused.
inline std::string refused_base_url() {
  RawListener listener;
  const std::string url = listener.base_url();
  listener.close();
  return url;
}

// Answers each connection with the status line, headers and only the start
// of a body longer than it says, then hangs up.
class TruncatingService {
 public:
  TruncatingService() {
    thread_ = std::thread([this] {
      while (true) {
        const int connection = ::accept(listener_.fd(), nullptr, nullptr);
        if (connection < 0) return;
        char request[4096];
        [[maybe_unused]] const auto got = ::recv(connection, request, sizeof request, 0);
        const std::string partial =
            "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: 100\r\n\r\n{\"success\":tr";
        [[maybe_unused]] const auto sent = ::send(connection, partial.data(), partial.size(), MSG_NOSIGNAL);
        // Closing with the request unread would reset the connection and could
        // drop the reply before the client reads it: end our side, drain theirs.
        ::shutdown(connection, SHUT_WR);
        while (::recv(connection, request, sizeof request, 0) > 0) {
        }
        ::close(connection);
      }
    });
  }
  ~TruncatingService() {
    ::shutdown(listener_.fd(), SHUT_RDWR);
    thread_.join();
  }
  std::string base_url() const { return listener_.base_url(); }

 private:
  RawListener listener_;
  std::thread thread_;
};

// Answers one connection with a 200 reply whose body is far longer than any
// client should read: declared in Content-Length, or sent in chunks without a
// declared length. It writes until the whole body is out or the client has
// hung up, and tells how many body bytes it got out.
class FloodingService {
 public:
  enum class Framing { declared_length, chunked };
  static constexpr std::size_t body_bytes = 50u << 20;

  explicit FloodingService(Framing framing) {
    thread_ = std::thread([this, framing] {
      const int connection = ::accept(listener_.fd(), nullptr, nullptr);
      if (connection < 0) {
        body_sent_.set_value(0);
        return;
      }
      // A bound on each write, so a client that neither reads nor hangs up cannot hold the test.
      timeval limit{static_cast<time_t>(std::chrono::seconds(patience).count()), 0};
      ::setsockopt(connection, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
      char request[4096];
      [[maybe_unused]] const auto got = ::recv(connection, request, sizeof request, 0);

      // The body is valid JSON: a client that read it all would take it.
      const std::string head = R"({"success":true,"token":"flood","user":")";
      const std::string tail = R"("})";
      const std::string filler(64 * 1024, 'a');
      std::string headers = "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\n";
      headers += framing == Framing::chunked ? std::string("Transfer-Encoding: chunked\r\n")
                                             : "Content-Length: " + std::to_string(body_bytes) + "\r\n";
      headers += "\r\n";
      bool open = send_all(connection, headers);
      std::size_t sent = 0;
      while (open && sent < body_bytes) {
        std::string piece = sent == 0 ? head : "";
        const std::size_t room = body_bytes - sent - piece.size();
        if (room <= tail.size() + filler.size()) {
          piece += std::string(room - tail.size(), 'a') + tail;
        } else {
          piece += filler;
        }
        const std::string framed = framing == Framing::chunked ? chunk(piece) : piece;
        open = send_all(connection, framed);
        if (open) sent += piece.size();
      }
      if (open && framing == Framing::chunked) send_all(connection, "0\r\n\r\n");
      ::close(connection);
      body_sent_.set_value(sent);
    });
  }
  ~FloodingService() {
    ::shutdown(listener_.fd(), SHUT_RDWR);
    thread_.join();
  }
  std::string base_url() const { return listener_.base_url(); }

  // Body bytes written before the client hung up (all of them if it never
  // did); waits until the service has stopped writing.
  std::size_t body_sent() { return written_.get(); }

 private:
  static std::string chunk(const std::string& piece) {
    char size[32];
    std::snprintf(size, sizeof size, "%zx\r\n", piece.size());
    return size + piece + "\r\n";
  }
  static bool send_all(int connection, const std::string& data) {
    std::size_t at = 0;
    while (at < data.size()) {
      const auto n = ::send(connection, data.data() + at, data.size() - at, MSG_NOSIGNAL);
      if (n <= 0) return false;
      at += static_cast<std::size_t>(n);
    }
    return true;
  }

  RawListener listener_;
  std::promise<std::size_t> body_sent_;
  std::shared_future<std::size_t> written_ = body_sent_.get_future().share();
  std::thread thread_;
};

}  // namespace zeq::testing
