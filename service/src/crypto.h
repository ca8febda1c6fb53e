// Small wrappers over OpenSSL for the service's secrets and digests.
#pragma once

#include <array>
#include <cstddef>
#include <span>
#include <string>
#include <string_view>

namespace zeq::service {

// Bytes from the operating system's secure generator; throws when it fails.
std::string random_bytes(std::size_t count);

// `count` characters drawn uniformly from `alphabet` (at most 256 characters).
std::string random_text(std::size_t count, std::string_view alphabet);

std::string to_hex(std::string_view bytes);
// Writes two lower-case hex digits per byte at `out`.
void write_hex(std::span<const unsigned char> bytes, char* out);
// Throws std::invalid_argument on text that is not pairs of hex digits.
std::string from_hex(std::string_view hex);
constexpr std::size_t kSha256Size = 32;
using Sha256Digest = std::array<unsigned char, kSha256Size>;
Sha256Digest sha256_digest(std::string_view data);
std::string sha256(std::string_view data);
std::string sha256_hex(std::string_view data);

std::string pbkdf2_sha256(std::string_view password, std::string_view salt, int iterations,
                          std::size_t length = 32);

// Compares without an early exit, so the time taken says nothing about where
// two secrets differ.
bool constant_time_equal(std::string_view a, std::string_view b);

std::string base64_encode(std::string_view bytes);

}  // namespace zeq::service
