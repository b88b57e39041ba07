#pragma once
// The hash of the embedded-asset table, shared by the build-time generator and the lookup.
#include <cstdint>
#include <string_view>

namespace tuq {

// FNV-1a, 32 bits.
constexpr uint32_t asset_path_hash(std::string_view path) {
  uint32_t h = 2166136261u;
  for (char c : path) {
    h ^= static_cast<uint8_t>(c);
    h *= 16777619u;
  }
  return h;
}

}  // namespace tuq
