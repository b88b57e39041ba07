#pragma once
#include <array>
#include <cstdint>
#include <string>
#include <string_view>

namespace tuq {

std::array<uint8_t, 32> sha256(std::string_view data);

// Lower-case hex of the SHA-256 digest.
std::string sha256_hex(std::string_view data);

// Bytes from the system's cryptographic random source.
std::string random_bytes(size_t count);

}  // namespace tuq
