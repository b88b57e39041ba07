/*
 * Checks sha256 and sha256_hex in two ways: against fixed digests of known inputs, and against
 * libsodium on pseudo-random bytes.
 */
#include <gtest/gtest.h>
#include <sodium.h>

#include <array>
#include <cstdint>
#include <random>
#include <string>

#include "tuq/crypto.hpp"

using namespace tuq;

namespace {

std::array<uint8_t, 32> reference_sha256(const std::string& data) {
  std::array<uint8_t, 32> out{};
  crypto_hash_sha256(out.data(), reinterpret_cast<const unsigned char*>(data.data()), data.size());
  return out;
}

}  // namespace

TEST(Sha256, KnownDigests) {
  struct Case {
    std::string in;
    const char* hex;
  };
  const Case cases[] = {
      {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
      {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
      {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
       "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
      {std::string(1000000, 'a'), "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
  };
  // On failure the input's size is printed, as one input is a million characters long.
  for (const auto& c : cases) EXPECT_EQ(sha256_hex(c.in), c.hex) << c.in.size();
}

// Every length around the block and padding boundaries, against libsodium.
TEST(Sha256, MatchesLibsodiumForEveryLengthUpTo300) {
  // A fixed seed makes a failing length repeatable. SHA-256 padding needs at least 9 bytes, so 55
  // bytes still fit one 64-byte block while 56 need a second; the range crosses several such
  // edges.
  std::mt19937 rng(11);
  for (size_t length = 0; length <= 300; ++length) {
    std::string data(length, '\0');
    for (char& c : data) c = static_cast<char>(rng());
    EXPECT_EQ(sha256(data), reference_sha256(data)) << length;
  }
}
