// Many nodes connecting at the same moment, as they do when the service comes
// back after a restart.
#include "harness.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <vector>

namespace zeq::service::testing {
namespace {

TEST(Connections, ABurstOfConnectsIsQueuedWhileNoneIsAcceptedYet) {
  TempDir dir;
  FakeClock clock;
  Service service(test_config(dir.path(), clock));
  const int port = service.bind(0);
  // Not running: nothing is accepted, so every handshake that completes waits
  // in the listen queue. A short queue drops the rest's handshakes, and those
  // clients' first request fails or waits for a retransmission.
  constexpr int kConnections = 48;
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<std::uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  std::vector<int> sockets;
  for (int i = 0; i < kConnections; ++i) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
    ASSERT_GE(fd, 0);
    sockets.push_back(fd);
    const int started = ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
    ASSERT_TRUE(started == 0 || errno == EINPROGRESS) << std::strerror(errno);
  }
  int connected = 0;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(2);
  for (const int fd : sockets) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    pollfd ready{fd, POLLOUT, 0};
    int error = -1;
    socklen_t length = sizeof error;
    if (::poll(&ready, 1, static_cast<int>(std::max<std::int64_t>(0, left.count()))) == 1 &&
        ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &length) == 0 && error == 0) {
      ++connected;
    }
  }
  for (const int fd : sockets) ::close(fd);
  EXPECT_EQ(connected, kConnections);
}

}  // namespace
}  // namespace zeq::service::testing
