// The slow password hash, on a bounded pool of its own.
//
// Every sign-in, sign-up and password change costs a deliberately slow key
// derivation; a burst of them from anyone must not take the request threads
// that nodes' heartbeats and results need (see bounded_pool.h).
#pragma once

#include "bounded_pool.h"

#include <string>
#include <string_view>

namespace zeq::service {

class PasswordHasher {
 public:
  PasswordHasher(int threads, int queue);

  // PBKDF2-HMAC-SHA256, 32 bytes; waits for a free hashing thread, or throws
  // PoolBusy at once when `queue` hashes are waiting already.
  std::string derive(std::string_view password, std::string_view salt, int iterations);

  // The most hashes that ever ran at the same time.
  int peak_running() const { return pool_.peak_running(); }

 private:
  BoundedPool pool_;
};

}  // namespace zeq::service
