/*
 * Finds the system's package tools in four fixed folders, asks one of them for a package's
 * version, and starts the installer so that it can outlast this process. system_installer_command
 * yields a command without a package in it, while start_detached_installer takes a complete
 * command and the folder to delete afterwards. Both children are started with posix_spawn, but
 * only the version query is waited for. Errors come back as text, in the result or through `why`.
 */
#include "platform/installer.hpp"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <system_error>

#include "platform/file_modes.hpp"
#include "tuq/process_limits.hpp"

extern char** environ;

namespace tuq {

namespace {

// The first match in folder order wins. `name` must be a bare program name, since joining an
// absolute path would replace the folder.
std::optional<std::filesystem::path> find_system_program(std::string_view name) {
  for (const char* dir : {"/usr/sbin", "/usr/bin", "/sbin", "/bin"}) {
    std::filesystem::path candidate = std::filesystem::path(dir) / name;
    if (::access(candidate.c_str(), X_OK) == 0) return candidate;
  }
  return std::nullopt;
}

// Runs the installer, then removes the package folder; the installer's exit code is kept.
constexpr const char* wrapper_script = "dir=$1; shift; \"$@\"; rc=$?; rm -rf -- \"$dir\"; exit $rc";

}  // namespace

std::variant<std::filesystem::path, std::string> make_private_temp_folder(std::string_view prefix) {
  std::error_code ec;
  std::filesystem::path base = std::filesystem::temp_directory_path(ec);
  if (ec) return ec.message();
  // TMPDIR may be relative, and the result must still hold for a process with another working
  // directory.
  base = std::filesystem::absolute(base, ec);
  if (ec) return ec.message();
  std::string tmpl = (base / (std::string(prefix) + "XXXXXX")).string();
  // mkdtemp makes the folder with mode 0700.
  if (!::mkdtemp(tmpl.data())) return std::string(std::strerror(errno));
  // mkdtemp has overwritten the X's in `tmpl` with the real name. The explicit path matters: a
  // plain string would select the variant's error alternative.
  return std::filesystem::path(tmpl);
}

// With both tools in /usr/bin, a normal user gets {"/usr/bin/pkexec", "/usr/bin/apt-get",
// "install", "-y"}; root gets the same list without the first entry.
std::variant<std::vector<std::string>, std::string> system_installer_command() {
  auto apt = find_system_program("apt-get");
  if (!apt) return std::string("apt-get not found");
  std::vector<std::string> argv;
  if (::geteuid() != 0) {
    auto pkexec = find_system_program("pkexec");
    if (!pkexec) return std::string("pkexec not found");
    argv.push_back(pkexec->string());
  }
  argv.push_back(apt->string());
  argv.push_back("install");
  argv.push_back("-y");
  return argv;
}

std::optional<std::string> start_detached_installer(const std::vector<std::string>& argv,
                                                    const std::filesystem::path& cleanup_folder) {
  // Checked here because posix_spawn reports only whether the shell started; a missing installer
  // would fail inside the shell, where the caller cannot see it.
  if (argv.empty() || argv[0].empty()) return std::string("no installer command");
  if (::access(argv[0].c_str(), X_OK) != 0) {
    return "cannot start " + argv[0] + ": " + std::strerror(errno);
  }
  auto shell = find_system_program("sh");
  if (!shell) return std::string("sh not found");

  // The installer makes files for every user of the machine: the umask this process was started
  // with, not its own private one; and the open-file limit it was started with, not its raised one.
  std::string script = wrapper_script;
  // Each block puts its command in front of the script, so with a limit of 1024 and a mask of
  // octal 022 it begins "umask 0022; ulimit -Sn 1024; dir=$1; ...". Only the soft limit is set.
  if (auto limit = inherited_open_file_limit()) {
    char line[40];
    std::snprintf(line, sizeof line, "ulimit -Sn %llu; ", static_cast<unsigned long long>(*limit));
    script = line + script;
  }
  if (auto mask = inherited_umask()) {
    char line[24];
    std::snprintf(line, sizeof line, "umask %04o; ", static_cast<unsigned>(*mask));
    script = line + script;
  }
  // After the script, "sh" becomes $0 and the folder $1; once the script has shifted, "$@" is
  // exactly the installer's argv. Passed as arguments, paths with blanks or quotes are never
  // parsed as shell code.
  std::vector<std::string> args = {"sh", "-c", script, "sh", cleanup_folder.string()};
  args.insert(args.end(), argv.begin(), argv.end());
  std::vector<char*> raw;
  raw.reserve(args.size() + 1);
  // `raw` points into the strings of `args`, which must not change until the spawn is done.
  for (auto& a : args) raw.push_back(a.data());
  raw.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attr;
  if (posix_spawn_file_actions_init(&actions) != 0) return std::string("cannot prepare the start");
  if (posix_spawnattr_init(&attr) != 0) {
    posix_spawn_file_actions_destroy(&actions);
    return std::string("cannot prepare the start");
  }
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  // File actions run in the order they were added, so descriptors 0 to 2 are already on the null
  // device when the rest are closed.
  posix_spawn_file_actions_addclosefrom_np(&actions, 3);
  sigset_t no_signals;
  sigemptyset(&no_signals);
  // Blocked and ignored signals survive an exec; without this reset the installer would inherit
  // whatever this process blocks or ignores.
  sigset_t default_signals;
  sigfillset(&default_signals);
  posix_spawnattr_setsigmask(&attr, &no_signals);
  posix_spawnattr_setsigdefault(&attr, &default_signals);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSID | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

  pid_t pid = -1;
  int rc = posix_spawn(&pid, shell->c_str(), &actions, &attr, raw.data(), environ);
  posix_spawnattr_destroy(&attr);
  posix_spawn_file_actions_destroy(&actions);
  // posix_spawn returns the error number itself, so `rc` is used and not errno.
  if (rc != 0) return "cannot start the installer: " + std::string(std::strerror(rc));
  return std::nullopt;
}

std::optional<std::string> deb_package_version(const std::filesystem::path& package, std::string& why) {
  auto dpkg_deb = find_system_program("dpkg-deb");
  if (!dpkg_deb) {
    why = "dpkg-deb not found";
    return std::nullopt;
  }
  int out[2];
  // Close-on-exec keeps both pipe ends out of the child; the dup2 below gives it the write end as
  // its standard output, without that flag.
  if (::pipe2(out, O_CLOEXEC) != 0) {
    why = std::strerror(errno);
    return std::nullopt;
  }
  std::vector<std::string> args = {"dpkg-deb", "--field", package.string(), "Version"};
  std::vector<char*> raw;
  for (auto& a : args) raw.push_back(a.data());
  raw.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  pid_t pid = -1;
  int rc = posix_spawn(&pid, dpkg_deb->c_str(), &actions, nullptr, raw.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  ::close(out[1]);
  if (rc != 0) {
    ::close(out[0]);
    why = "cannot start dpkg-deb: " + std::string(std::strerror(rc));
    return std::nullopt;
  }
  std::string text;
  char buf[4096];
  // Reads on to the end even when `text` has enough, so dpkg-deb never blocks on a full pipe. The
  // end arrives only because the parent's own write end is closed above. At most 4095 + 4096 =
  // 8191 bytes are kept.
  for (;;) {
    ssize_t n = ::read(out[0], buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    if (text.size() < 4096) text.append(buf, static_cast<size_t>(n));
  }
  ::close(out[0]);
  // Collected only after the output is drained; waiting first could deadlock with a child still
  // writing.
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == ' ')) text.pop_back();
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0 || text.empty()) {
    why = "not a Debian package with a version";
    return std::nullopt;
  }
  return text;
}

}  // namespace tuq
