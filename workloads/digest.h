// SHA-256 as 64 lower-case hex digits: the digests results carry and the
// service compares.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace zeq::workloads {

std::string sha256_hex(std::string_view bytes);
std::string sha256_hex(const void* data, std::size_t size);
// Bytes as lower-case hex digits, two a byte.
std::string hex_text(const unsigned char* bytes, std::size_t size);

}  // namespace zeq::workloads
