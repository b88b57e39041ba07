/*
 * Finds an embedded file by probing a prebuilt slot table from the path's hash, and unpacks a
 * found entry into a new string on each call.
 */
#include "desktop/assets.hpp"

#include <brotli/decode.h>

#include "desktop/asset_hash.hpp"

namespace tuq {

const EmbeddedAsset* find_asset(std::string_view path) {
  auto entries = embedded_assets();
  auto slots = embedded_asset_slots();
  if (slots.empty()) return nullptr;
  // This replaces a remainder only while the slot count is a power of two: with 8 slots, hash 13 &
  // 7 starts at slot 5.
  const size_t mask = slots.size() - 1;
  for (size_t s = asset_path_hash(path) & mask, n = 0; n < slots.size(); s = (s + 1) & mask, ++n) {
    const int16_t index = slots[s];
    if (index < 0) return nullptr;
    if (entries[static_cast<size_t>(index)].path == path) return &entries[static_cast<size_t>(index)];
  }
  return nullptr;
}

std::optional<std::string> asset_bytes(const EmbeddedAsset& asset) {
  std::string out(asset.plain_size, '\0');
  size_t size = out.size();
  if (BrotliDecoderDecompress(asset.size, asset.data, &size, reinterpret_cast<uint8_t*>(out.data())) !=
          BROTLI_DECODER_RESULT_SUCCESS ||
      size != asset.plain_size) {
    return std::nullopt;
  }
  return out;
}

}  // namespace tuq
