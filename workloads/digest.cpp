/*
 * Hashes a whole buffer in one call and spells the raw digest out as text.
 */
#include "workloads/digest.h"

#include <openssl/sha.h>

namespace zeq::workloads {

std::string hex_text(const unsigned char* bytes, std::size_t size) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out(2 * size, '0');
  for (std::size_t i = 0; i < size; ++i) {
    // High nibble first, so byte 0x3f becomes "3f".
    out[2 * i] = kHex[bytes[i] >> 4];
    out[2 * i + 1] = kHex[bytes[i] & 15];
  }
  return out;
}

std::string sha256_hex(const void* data, std::size_t size) {
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(static_cast<const unsigned char*>(data), size, digest);
  // digest is an array here, so sizeof gives its 32 bytes and the text has 64 digits.
  return hex_text(digest, sizeof digest);
}

std::string sha256_hex(std::string_view bytes) { return sha256_hex(bytes.data(), bytes.size()); }

}  // namespace zeq::workloads
