// Launch at login: an XDG autostart entry that starts the client hidden ("--minimized").
#include <cstdlib>
#include <fstream>
#include <system_error>

#include "desktop/desktop.hpp"

namespace tuq {

namespace fs = std::filesystem;

namespace {

fs::path config_home() {
  // A relative value is ignored and the search goes on to HOME, then to GLib's answer.
  if (const char* dir = std::getenv("XDG_CONFIG_HOME"); dir && *dir == '/') return dir;
  if (const char* home = std::getenv("HOME"); home && *home) return fs::path(home) / ".config";
  return fs::path(g_get_user_config_dir());
}

// A quoted argument of the Exec key: the characters '"', '`', '$' and '\' escaped with '\',
// and the escape itself doubled once more as the desktop-entry string rules ask.
std::string exec_quoted(const std::string& arg) {
  std::string out = "\"";
  for (char c : arg) {
    if (c == '"' || c == '`' || c == '$') {
      // This writes two backslashes before the character. The desktop-entry string rules turn them
      // into one, and the Exec quoting then uses that one up.
      out += "\\\\";
      out += c;
    } else if (c == '\\') {
      // Four backslashes reach the file for one in the path: four become two, then one.
      out += "\\\\\\\\";
    } else if (c == '%') {
      // A single percent sign would begin a field code in Exec.
      out += "%%";
    } else if (c == '\n') {
      // A raw line break would end the key's line, so it is written as a backslash and an n.
      out += "\\n";
    } else {
      out += c;
    }
  }
  return out + "\"";
}

}  // namespace

fs::path autostart_entry_path(const AppContext& context) {
  return config_home() / "autostart" / (context.package_name + ".desktop");
}

std::string autostart_entry_text(const AppContext& context, const fs::path& exe) {
  return "[Desktop Entry]\n"
         "Type=Application\n"
         "Version=1.0\n"
         "Name=" + context.window.title + "\n"
         "Comment=" + context.description + "\n"
         "Exec=" + exec_quoted(exe.string()) + " --minimized\n"
         "Icon=" + context.package_name + "\n"
         "Terminal=false\n"
         "X-GNOME-Autostart-enabled=true\n";
}

bool autostart_enabled(const fs::path& entry) {
  std::error_code ec;
  return fs::is_regular_file(entry, ec);
}

std::optional<std::string> autostart_enable(const fs::path& entry, const std::string& text) {
  std::error_code ec;
  fs::create_directories(entry.parent_path(), ec);
  if (ec) return ec.message();
  const fs::path tmp = entry.string() + ".tmp";
  {
    // The inner block closes the stream before the rename, so the entry is replaced by a finished
    // file and a failed write leaves the old entry as it was.
    std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
    out << text;
    out.flush();
    if (!out) return "cannot write " + tmp.string();
  }
  fs::rename(tmp, entry, ec);
  if (ec) return ec.message();
  return std::nullopt;
}

std::optional<std::string> autostart_disable(const fs::path& entry) {
  std::error_code ec;
  // Removing a file that is not there is no error, so disabling twice succeeds.
  fs::remove(entry, ec);
  if (ec) return ec.message();
  return std::nullopt;
}

}  // namespace tuq
