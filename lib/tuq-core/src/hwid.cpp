#include "tuq/hwid.hpp"

#include <cstdio>

#include "tuq/crypto.hpp"
#include "tuq/text.hpp"

namespace tuq {

const std::vector<std::filesystem::path>& machine_id_files() {
  static const std::vector<std::filesystem::path> files{"/etc/machine-id", "/var/lib/dbus/machine-id"};
  return files;
}

std::optional<std::string> machine_guid(const std::vector<std::filesystem::path>& files) {
  for (const auto& file : files) {
    // stdio rather than a stream: reading a directory must fail quietly, not throw.
    std::FILE* in = std::fopen(file.c_str(), "rb");
    if (!in) continue;
    std::string content;
    char buffer[512];
    size_t got;
    while ((got = std::fread(buffer, 1, sizeof buffer, in)) > 0) content.append(buffer, got);
    bool failed = std::ferror(in) != 0;
    std::fclose(in);
    if (failed) continue;
    std::string_view id = trim(content);
    // An empty file is what an image leaves before the first boot; the next file may have one.
    if (!id.empty()) return std::string(id);
  }
  return std::nullopt;
}

bool is_valid_hwid(std::string_view id) {
  if (id.size() != 32) return false;
  for (char c : id)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  return true;
}

std::string hwid_hash(std::string_view text) {
  std::string input = "zedada-hwid-v1:";
  input.append(text);
  return sha256_hex(input).substr(0, 32);
}

std::string device_hwid(const std::optional<std::string>& stored,
                        const std::vector<std::filesystem::path>& files) {
  if (stored && is_valid_hwid(*stored)) return *stored;
  if (auto guid = machine_guid(files)) return hwid_hash(*guid);
  return hwid_hash(hex_lower(random_bytes(16)));
}

}  // namespace tuq
