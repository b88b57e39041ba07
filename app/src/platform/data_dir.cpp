/*
 * Works out the per-user folders from the environment without creating them. Both public functions
 * use xdg_base, which turns to home_dir only when its variable holds no absolute path; the
 * temporary folder is used when no home is known either.
 */
#include "platform/data_dir.hpp"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

#include "tuq/build_settings.hpp"

namespace tuq {

namespace fs = std::filesystem;

namespace {

std::optional<fs::path> home_dir() {
  // An empty HOME counts as unset, and the password database is asked instead.
  if (const char* home = std::getenv("HOME"); home && *home) return fs::path(home);
  long size = sysconf(_SC_GETPW_R_SIZE_MAX);
  // sysconf may return -1 for no fixed limit, hence the default of 16384 bytes. The strings in pw
  // point into buf, so the folder is copied into a path before returning.
  std::vector<char> buf(size > 0 ? static_cast<size_t>(size) : 16384);
  passwd pw{};
  passwd* found = nullptr;
  if (getpwuid_r(getuid(), &pw, buf.data(), buf.size(), &found) == 0 && found && found->pw_dir &&
      *found->pw_dir) {
    return fs::path(found->pw_dir);
  }
  return std::nullopt;
}

// An XDG base folder: the variable when it holds an absolute path (relative ones are invalid
// by the XDG rules), else the home-relative default.
std::optional<fs::path> xdg_base(const char* variable, const char* home_relative) {
  if (const char* value = std::getenv(variable); value && *value) {
    fs::path p(value);
    if (p.is_absolute()) return p;
  }
  if (auto home = home_dir()) return *home / home_relative;
  return std::nullopt;
}

fs::path temp_fallback() {
  std::error_code ec;
  fs::path tmp = fs::temp_directory_path(ec);
  if (ec) tmp = "/tmp";
  return tmp / "tuq-vpn";
}

}  // namespace

fs::path find_data_dir() {
  if (const char* dir = std::getenv("TUQ_DATA_DIR")) return fs::path(dir);
  if (auto base = xdg_base("XDG_DATA_HOME", ".local/share")) return *base / build::app_id;
  return temp_fallback();
}

fs::path app_config_dir() {
  if (auto base = xdg_base("XDG_CONFIG_HOME", ".config")) return *base / build::app_id;
  return temp_fallback() / "config";
}

}  // namespace tuq
