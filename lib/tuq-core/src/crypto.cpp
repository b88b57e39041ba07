/*
 * Wraps libsodium to produce SHA-256 digests, raw or as hex text, and random bytes.
 */
#include "tuq/crypto.hpp"

#include <sodium.h>

#include <cstdlib>

#include "tuq/text.hpp"

namespace tuq {

namespace {

void ensure_sodium() {
  // The static initialiser runs once, even when several threads arrive first together. A repeated
  // sodium_init returns 1, so only a negative result is a failure, and it ends the process.
  static const bool ready = [] {
    if (sodium_init() < 0) std::abort();
    return true;
  }();
  (void)ready;
}

}  // namespace

std::array<uint8_t, 32> sha256(std::string_view data) {
  std::array<uint8_t, 32> out{};
  crypto_hash_sha256(out.data(), reinterpret_cast<const unsigned char*>(data.data()), data.size());
  return out;
}

std::string sha256_hex(std::string_view data) {
  auto digest = sha256(data);
  return hex_lower(std::string_view(reinterpret_cast<const char*>(digest.data()), digest.size()));
}

std::string random_bytes(size_t count) {
  ensure_sodium();
  std::string out(count, '\0');
  randombytes_buf(out.data(), count);
  return out;
}

}  // namespace tuq
