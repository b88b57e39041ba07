#pragma once
// The front end's build, embedded at build time: one Brotli-compressed entry per file, found by
// exact path through a hash table made by the generator.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace tuq {

struct EmbeddedAsset {
  std::string_view path;  // begins with "/"
  std::string_view mime;
  const unsigned char* data;
  size_t size;        // compressed
  size_t plain_size;  // after decompression
};

// Generated: every entry, sorted by path, and the open-addressing slots (index or -1).
std::span<const EmbeddedAsset> embedded_assets();
std::span<const int16_t> embedded_asset_slots();

// Exact, case-sensitive path look-up; nullptr when the path is not in the table.
const EmbeddedAsset* find_asset(std::string_view path);

// The file's bytes; none when the entry does not decompress to its recorded size.
std::optional<std::string> asset_bytes(const EmbeddedAsset& asset);

}  // namespace tuq
