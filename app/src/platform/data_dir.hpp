#pragma once
// Per-user folders of the client.
#include <filesystem>

namespace tuq {

// $TUQ_DATA_DIR as it is when set; otherwise $XDG_DATA_HOME (default ~/.local/share) joined with
// the application id; when no home can be found, "tuq-vpn" in the temporary folder.
std::filesystem::path find_data_dir();

// $XDG_CONFIG_HOME (default ~/.config) joined with the application id. Deliberately not under
// the data folder: it holds the key that protects the credentials kept there.
std::filesystem::path app_config_dir();

}  // namespace tuq
