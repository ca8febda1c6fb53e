#include "crypto.h"

// For SHA256_Init and the rest, which OpenSSL 3 still ships (see sha256_digest).
#define OPENSSL_SUPPRESS_DEPRECATED

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <openssl/sha.h>

#include <cstring>
#include <stdexcept>

namespace zeq::service {

std::string random_bytes(std::size_t count) {
  std::string out(count, '\0');
  if (count > 0 &&
      RAND_bytes(reinterpret_cast<unsigned char*>(out.data()), static_cast<int>(count)) != 1) {
    throw std::runtime_error("secure random generator failed");
  }
  return out;
}

std::string random_text(std::size_t count, std::string_view alphabet) {
  if (alphabet.empty() || alphabet.size() > 256) {
    throw std::invalid_argument("alphabet must hold 1 to 256 characters");
  }
  // Bytes at or above the largest multiple of the alphabet size are dropped so
  // that every character is equally likely.
  const unsigned limit = 256 - (256 % alphabet.size());
  std::string out;
  out.reserve(count);
  while (out.size() < count) {
    for (unsigned char byte : random_bytes(count)) {
      if (byte < limit && out.size() < count) out.push_back(alphabet[byte % alphabet.size()]);
    }
  }
  return out;
}

void write_hex(std::span<const unsigned char> bytes, char* out) {
  // Both digits of a byte in one look-up: a hash chain writes 64 per round.
  static constexpr auto pairs = [] {
    constexpr char digits[] = "0123456789abcdef";
    std::array<char, 512> table{};
    for (std::size_t byte = 0; byte < 256; ++byte) {
      table[2 * byte] = digits[byte >> 4];
      table[2 * byte + 1] = digits[byte & 0x0f];
    }
    return table;
  }();
  for (unsigned char byte : bytes) {
    std::memcpy(out, &pairs[2 * std::size_t{byte}], 2);
    out += 2;
  }
}

std::string to_hex(std::string_view bytes) {
  std::string out(bytes.size() * 2, '\0');
  write_hex({reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size()}, out.data());
  return out;
}

std::string from_hex(std::string_view hex) {
  auto value = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    throw std::invalid_argument("not a hex digit");
  };
  if (hex.size() % 2 != 0) throw std::invalid_argument("odd number of hex digits");
  std::string out;
  out.reserve(hex.size() / 2);
  for (std::size_t i = 0; i < hex.size(); i += 2) {
    out.push_back(static_cast<char>(value(hex[i]) * 16 + value(hex[i + 1])));
  }
  return out;
}

// SHA-256 through the low-level calls rather than EVP: the service digests
// short texts in tight loops (a result's hash chain is thousands of 70-byte
// digests), and for those EVP's dispatch to its provider costs about as much
// as the digest itself. OpenSSL 3 marks these calls deprecated but runs the
// same code under both.
Sha256Digest sha256_digest(std::string_view data) {
  Sha256Digest digest;
  SHA256_CTX context;
  if (SHA256_Init(&context) != 1 || SHA256_Update(&context, data.data(), data.size()) != 1 ||
      SHA256_Final(digest.data(), &context) != 1) {
    throw std::runtime_error("SHA-256 failed");
  }
  return digest;
}

std::string sha256(std::string_view data) {
  const Sha256Digest digest = sha256_digest(data);
  return std::string(reinterpret_cast<const char*>(digest.data()), digest.size());
}

std::string sha256_hex(std::string_view data) {
  std::string out(2 * kSha256Size, '\0');
  write_hex(sha256_digest(data), out.data());
  return out;
}

std::string pbkdf2_sha256(std::string_view password, std::string_view salt, int iterations,
                          std::size_t length) {
  std::string out(length, '\0');
  if (PKCS5_PBKDF2_HMAC(password.data(), static_cast<int>(password.size()),
                        reinterpret_cast<const unsigned char*>(salt.data()),
                        static_cast<int>(salt.size()), iterations, EVP_sha256(),
                        static_cast<int>(length),
                        reinterpret_cast<unsigned char*>(out.data())) != 1) {
    throw std::runtime_error("PBKDF2 failed");
  }
  return out;
}

bool constant_time_equal(std::string_view a, std::string_view b) {
  return a.size() == b.size() && CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

std::string base64_encode(std::string_view bytes) {
  static constexpr char table[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out((bytes.size() + 2) / 3 * 4, '=');
  char* next = out.data();
  std::size_t i = 0;
  for (; i + 3 <= bytes.size(); i += 3) {
    const unsigned v = (static_cast<unsigned char>(bytes[i]) << 16) |
                       (static_cast<unsigned char>(bytes[i + 1]) << 8) |
                       static_cast<unsigned char>(bytes[i + 2]);
    *next++ = table[(v >> 18) & 63];
    *next++ = table[(v >> 12) & 63];
    *next++ = table[(v >> 6) & 63];
    *next++ = table[v & 63];
  }
  const std::size_t rest = bytes.size() - i;
  if (rest > 0) {  // the padding is there already
    unsigned v = static_cast<unsigned char>(bytes[i]) << 16;
    if (rest == 2) v |= static_cast<unsigned char>(bytes[i + 1]) << 8;
    *next++ = table[(v >> 18) & 63];
    *next++ = table[(v >> 12) & 63];
    if (rest == 2) *next = table[(v >> 6) & 63];
  }
  return out;
}

}  // namespace zeq::service
