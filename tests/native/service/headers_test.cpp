// Request headers carrying control characters, sent over a raw socket because
// an HTTP client library refuses to send them.
#include "harness.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace zeq::service::testing {
namespace {

// Sends the bytes as they are and reads until the service closes the connection.
Reply raw_exchange(int port, const std::string& request) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) throw std::runtime_error("socket failed");
  // Value-initialising zeroes the whole address, padding included; the port and address are then
  // set in network byte order, which is what connect expects.
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<std::uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  std::string text;
  // MSG_NOSIGNAL keeps a send to a closed peer from raising SIGPIPE and ending the test process. A
  // failed connect or a short send skips the reading, so the text stays empty.
  if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
      ::send(fd, request.data(), request.size(), MSG_NOSIGNAL) ==
          static_cast<ssize_t>(request.size())) {
    for (;;) {
      pollfd ready{fd, POLLIN, 0};
      // The ten seconds bound each wait rather than the whole exchange. On a timeout the loop ends
      // and whatever has arrived so far is parsed.
      if (::poll(&ready, 1, 10'000) <= 0) break;
      char buffer[4096];
      const ssize_t n = ::read(fd, buffer, sizeof buffer);
      // Zero is the peer's close, the usual way out, since the request below asks for Connection:
      // close; a read error leaves the loop the same way.
      if (n <= 0) break;
      text.append(buffer, static_cast<std::size_t>(n));
    }
  }
  ::close(fd);

  Reply reply;
  if (text.rfind("HTTP/1.1 ", 0) != 0) return reply;
  // The prefix "HTTP/1.1 " is 9 characters long, so the code sits at offsets 9 to 11: "HTTP/1.1
  // 400 Bad Request" gives 400.
  reply.status = std::stoi(text.substr(9, 3));
  const auto body = text.find("\r\n\r\n");
  reply.text = body == std::string::npos ? "" : text.substr(body + 4);
  // With the last argument false, a body that is not JSON yields a discarded value instead of an
  // exception, and the next line turns that into null.
  reply.body = json::parse(reply.text, nullptr, false);
  if (reply.body.is_discarded()) reply.body = nullptr;
  return reply;
}

using HeaderTest = ServiceFixture;

TEST_F(HeaderTest, ControlCharactersInAnyHeaderAre400WithTheEnvelope) {
  const std::string token = api_->sign_up_and_in("raw@example.com", "raw");
  using namespace std::string_literals;
  // The s suffix matters in the rows with a NUL: as a plain C string "X-Note: a\0b" would end
  // after the a, and the row would send a harmless header. The last two rows mark the other side
  // of the rule, a tab and non-ASCII text, which must pass.
  const struct {
    const char* name;
    std::string path;
    std::string header;  // one header line, without its line end
    int status;
  } cases[] = {
      {"NUL after the token", "/api/v1/users/earnings",
       "Authorization: Bearer " + token + "\0garbage"s, 400},
      {"NUL in another header's value", "/api/v1/users/earnings", "X-Note: a\0b"s, 400},
      {"NUL in a header name", "/api/v1/users/earnings", "X-No\0te: a"s, 400},
      {"escape in a value", "/api/v1/users/earnings", "X-Note: a\x1b[2Jb", 400},
      {"DEL in a value", "/api/v1/users/earnings", "X-Note: a\x7f", 400},
      {"NUL on a route without a session", "/health", "X-Note: a\0b"s, 400},
      {"tab in a value", "/api/v1/users/earnings", "X-Note: a\tb", 200},
      {"text beyond ASCII in a value", "/api/v1/users/earnings", "X-Note: 节点", 200},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string auth = "Authorization: Bearer " + token + "\r\n";
    // The row that brings its own Authorization line replaces the good one, so the request carries
    // a single such header.
    if (c.header.rfind("Authorization:", 0) == 0) auth.clear();
    const Reply reply = raw_exchange(
        service_->port(), "GET " + c.path + " HTTP/1.1\r\nHost: 127.0.0.1\r\n" + auth + c.header +
                              "\r\nConnection: close\r\n\r\n");
    ASSERT_EQ(reply.status, c.status) << reply.text;
    EXPECT_EQ(reply.body["success"], c.status == 200) << reply.text;
    if (c.status == 400) {
      EXPECT_EQ(reply.error(), "请求头包含非法字符");
    }
  }
}

}  // namespace
}  // namespace zeq::service::testing
