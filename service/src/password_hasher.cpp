#include "password_hasher.h"

#include "crypto.h"

namespace zeq::service {

namespace {
// Nodes' heartbeats and results come first: on a busy machine a sign-in may
// wait a moment, a node's request should not.
constexpr int kHashingNice = 10;
}  // namespace

PasswordHasher::PasswordHasher(int threads, int queue) : pool_(threads, queue, kHashingNice) {}

std::string PasswordHasher::derive(std::string_view password, std::string_view salt,
                                   int iterations) {
  std::string key;
  pool_.run([&] { key = pbkdf2_sha256(password, salt, iterations); });
  return key;
}

}  // namespace zeq::service
