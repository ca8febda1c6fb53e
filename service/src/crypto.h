// Small wrappers over OpenSSL for the service's secrets and digests.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace zeq::service {

// Bytes from the operating system's secure generator; throws when it fails.
std::string random_bytes(std::size_t count);

// `count` characters drawn uniformly from `alphabet` (at most 256 characters).
std::string random_text(std::size_t count, std::string_view alphabet);

std::string to_hex(std::string_view bytes);
// Throws std::invalid_argument on text that is not pairs of hex digits.
std::string from_hex(std::string_view hex);
std::string sha256(std::string_view data);
std::string sha256_hex(std::string_view data);

std::string pbkdf2_sha256(std::string_view password, std::string_view salt, int iterations,
                          std::size_t length = 32);

// Compares without an early exit, so the time taken says nothing about where
// two secrets differ.
bool constant_time_equal(std::string_view a, std::string_view b);

std::string base64_encode(std::string_view bytes);

}  // namespace zeq::service
