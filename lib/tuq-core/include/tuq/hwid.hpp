#pragma once
// Module hwid: the hardware id sent to the service, a hash of the machine id.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tuq {

// /etc/machine-id, then /var/lib/dbus/machine-id.
const std::vector<std::filesystem::path>& machine_id_files();

// The first of the files whose trimmed content is not empty, trimmed; none when there is none.
std::optional<std::string> machine_guid(const std::vector<std::filesystem::path>& files = machine_id_files());

// Exactly 32 characters, each "0"-"9" or "a"-"f".
bool is_valid_hwid(std::string_view id);

// First 32 hex digits of SHA-256("zedada-hwid-v1:" + text).
std::string hwid_hash(std::string_view text);

// The stored id when it is valid, else the hash of the machine id, else the hash of 128
// random bits.
std::string device_hwid(const std::optional<std::string>& stored,
                        const std::vector<std::filesystem::path>& files = machine_id_files());

}  // namespace tuq
