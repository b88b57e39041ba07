#pragma once
// Starting the package installer for an update: a private folder for the package, the
// system's installer command, and a start that outlives the client.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace tuq {

// The package's file name in its folder; apt-get takes a local package only by a path that
// ends in ".deb".
inline constexpr std::string_view update_package_name = "tuq-vpn-update.deb";

// A new folder "<prefix>XXXXXX" in the temporary folder, mode 0700, as an absolute path; or
// the system's error message.
std::variant<std::filesystem::path, std::string> make_private_temp_folder(std::string_view prefix);

// The system's package installer with elevation: "apt-get install -y" (it resolves the new
// version's dependencies, which "dpkg -i" would not), run through pkexec unless the client
// already runs as root. Only the system's own folders are searched, never PATH: the user
// approves exactly that program. Error when a program is missing.
std::variant<std::vector<std::string>, std::string> system_installer_command();

// Starts `argv` in a session of its own, with standard streams on the null device and no
// descriptor of the client's. A small shell stays its parent (pkexec refuses to serve an
// orphan) and removes `cleanup_folder` once the installer has ended. The program must exist
// and be executable. None on success, else the error text.
std::optional<std::string> start_detached_installer(const std::vector<std::string>& argv,
                                                    const std::filesystem::path& cleanup_folder);

// The Version field of a Debian package's control file, read by the system's dpkg-deb; on
// failure none, with `why` set.
std::optional<std::string> deb_package_version(const std::filesystem::path& package, std::string& why);

}  // namespace tuq
