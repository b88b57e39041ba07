// The data folder's files: atomic replacement, state.json and servers.json, the log.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <new>
#include <sstream>

#include "state.hpp"

namespace tuq {

namespace fs = std::filesystem;

namespace {

std::error_code last_error() { return std::error_code(errno, std::generic_category()); }

bool write_all(int fd, std::string_view bytes) {
  const char* p = bytes.data();
  size_t left = bytes.size();
  while (left > 0) {
    ssize_t n = ::write(fd, p, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    p += n;
    left -= static_cast<size_t>(n);
  }
  return true;
}

std::optional<std::string> read_file(const fs::path& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  std::string out;
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      ::close(fd);
      return std::nullopt;
    }
    if (n == 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return out;
}

// Rotation and append happen under one lock so that two callers never both rotate (which
// would push a one-line log over the older generation).
std::mutex log_mutex;

}  // namespace

int open_private_file(const fs::path& path, int flags) {
  int fd = ::open(path.c_str(), flags | O_CLOEXEC, 0600);
  if (fd >= 0 && ::fchmod(fd, 0600) != 0) {
    int err = errno;
    ::close(fd);
    errno = err;
    return -1;
  }
  return fd;
}

std::error_code make_private_dirs(const fs::path& dir) {
  std::error_code ec;
  if (dir.empty() || fs::is_directory(dir, ec)) return {};
  if (auto err = make_private_dirs(dir.parent_path())) return err;
  if (::mkdir(dir.c_str(), 0700) != 0) {
    if (errno == EEXIST && fs::is_directory(dir, ec)) return {};
    return last_error();
  }
  if (::chmod(dir.c_str(), 0700) != 0) return last_error();
  return {};
}

namespace {

// Deeper than anything the client or WebKit makes; bounds the descriptors held at once.
constexpr int max_tighten_depth = 64;

// chmod of what `path_fd` (an O_PATH descriptor) refers to, never of a link's target.
void chmod_opened(int path_fd, mode_t mode) {
  char proc[40];
  std::snprintf(proc, sizeof proc, "/proc/self/fd/%d", path_fd);
  ::chmod(proc, mode);
}

// `dir_fd` (O_PATH, a folder) and everything below it: folders 0700, anything else but a link
// 0600. Each entry is opened without following links and changed through that descriptor, so a
// link, or an entry swapped for one meanwhile, leads nowhere.
void tighten_tree(int dir_fd, int depth) {
  chmod_opened(dir_fd, 0700);
  if (depth >= max_tighten_depth) return;
  const int list_fd = ::openat(dir_fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (list_fd < 0) return;
  DIR* dir = ::fdopendir(list_fd);
  if (!dir) {
    ::close(list_fd);
    return;
  }
  // Read whole before going down, so one descriptor per level is held.
  std::vector<std::string> names;
  while (const dirent* entry = ::readdir(dir)) {
    const std::string_view name = entry->d_name;
    if (name != "." && name != "..") names.emplace_back(name);
  }
  ::closedir(dir);
  for (const std::string& name : names) {
    const int fd = ::openat(dir_fd, name.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) continue;
    struct stat st {};
    if (::fstat(fd, &st) == 0) {
      if (S_ISDIR(st.st_mode)) {
        tighten_tree(fd, depth + 1);
      } else if (!S_ISLNK(st.st_mode) && (st.st_mode & 07777) != 0600) {
        chmod_opened(fd, 0600);
      }
    }
    ::close(fd);
  }
}

}  // namespace

void tighten_data_dir(const fs::path& data_dir) {
  const int fd = ::open(data_dir.c_str(), O_PATH | O_NOFOLLOW | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  tighten_tree(fd, 0);
  ::close(fd);
}

std::error_code write_atomic(const fs::path& target, std::string_view bytes) {
  fs::path parent = target.parent_path();
  if (auto ec = make_private_dirs(parent)) return ec;
  fs::path tmp = target;
  tmp.replace_extension("tmp");
  int fd = open_private_file(tmp, O_WRONLY | O_CREAT | O_TRUNC);
  if (fd < 0) return last_error();
  // From here on the temporary file is ours: a failure removes it (a full disk would
  // otherwise keep an empty one next to every file it could not replace).
  auto fail = [&tmp](std::error_code ec) {
    ::unlink(tmp.c_str());
    return ec;
  };
  // The bytes must be on disk before the rename, or a crash could leave an empty target.
  if (!write_all(fd, bytes) || ::fsync(fd) != 0) {
    std::error_code ec = last_error();
    ::close(fd);
    return fail(ec);
  }
  if (::close(fd) != 0) return fail(last_error());
  if (::rename(tmp.c_str(), target.c_str()) != 0) return fail(last_error());
  // Make the rename itself durable. The new content is in place either way, so a folder that
  // cannot be synced is no failure of the write.
  int dir = ::open(parent.empty() ? "." : parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir >= 0) {
    ::fsync(dir);
    ::close(dir);
  }
  return {};
}

void save_state(AppState& state) {
  try {
    std::lock_guard file(state.state_file_);
    Persist copy = state.persist.copy();
    const SecretBox* box = state.secret_box ? &*state.secret_box : nullptr;
    (void)write_atomic(state.data_dir / "state.json", persist_to_text(copy, box));
  } catch (const std::bad_alloc&) {
  }
}

void save_servers(AppState& state) {
  try {
    std::lock_guard file(state.servers_file_);
    // The text is made under the list's lock: a copy of a large list would cost as much again
    // as the text, and take about as long.
    std::string text = state.servers.with([](const std::vector<Server>& list) { return servers_to_text(list); });
    (void)write_atomic(state.data_dir / "servers.json", text);
  } catch (const std::bad_alloc&) {
  }
}

void replace_servers(AppState& state, std::vector<Server> list, const ServersChange& change) {
  const std::string servers_text = servers_to_text(list);
  const fs::path state_path = state.data_dir / "state.json";
  const fs::path servers_path = state.data_dir / "servers.json";
  const SecretBox* box = state.secret_box ? &*state.secret_box : nullptr;
  // Both files stay locked from the change to the last rename, as each save keeps its own.
  std::lock_guard state_file(state.state_file_);
  std::lock_guard servers_file(state.servers_file_);
  std::string state_text;
  state.persist.with([&](Persist& persist) {
    Persist next = persist;
    state.servers.with([&](const std::vector<Server>& old_list) { change(next, old_list, list); });
    state_text = persist_to_text(next, box);
    persist = std::move(next);  // from here on nothing needs memory
  });
  state.servers.with([&](std::vector<Server>& current) { current.swap(list); });
  try {
    (void)write_atomic(state_path, state_text);
    (void)write_atomic(servers_path, servers_text);
  } catch (const std::bad_alloc&) {
  }
}

std::shared_ptr<AppState> load_app_state(const fs::path& data_dir, const fs::path& cores_dir,
                                         const std::vector<fs::path>& machine_id_files) {
  (void)make_private_dirs(data_dir / "run");
  tighten_data_dir(data_dir);

  std::optional<SecretBox> box = SecretBox::open_default();
  if (!box) log_line(data_dir, "state: no key to protect credentials; they are not saved");

  Persist persist;
  const fs::path state_path = data_dir / "state.json";
  if (auto text = read_file(state_path)) {
    auto read = persist_from_text(*text, box ? &*box : nullptr);
    if (auto* p = std::get_if<Persist>(&read)) {
      persist = std::move(*p);
      persist.settings.mixed_port = mixed_port_floor(persist.settings.mixed_port);
    } else {
      // Keep the broken file for the user instead of overwriting it with the defaults below.
      const auto& why = std::get<JsonReadError>(read).message;
      const fs::path bad = data_dir / "state.bad.json";
      if (::rename(state_path.c_str(), bad.c_str()) == 0) {
        log_line(data_dir, "state: state.json unreadable (" + why + "), moved to state.bad.json; using defaults");
      } else {
        log_line(data_dir, "state: state.json unreadable (" + why + "), cannot move it aside: " +
                               last_error().message() + "; using defaults");
      }
    }
  }

  persist.hwid = device_hwid(persist.hwid, machine_id_files);

  std::vector<Server> servers;
  if (auto text = read_file(data_dir / "servers.json")) {
    auto read = servers_from_text(*text);
    if (auto* list = std::get_if<std::vector<Server>>(&read)) servers = std::move(*list);
  }

  auto http = HttpClient::create(shared_http_options());
  if (!http) {
    std::fputs("http client\n", stderr);
    std::abort();
  }

  auto state = std::make_shared<AppState>(data_dir, cores_dir, std::move(http), std::move(persist),
                                          std::move(servers), std::move(box));
  save_state(*state);
  return state;
}

void log_line(const fs::path& data_dir, std::string_view message) {
  std::string line = std::to_string(unix_now());
  line += ' ';
  line += message;
  line += '\n';
  const fs::path log = data_dir / "app.log";
  std::lock_guard lock(log_mutex);
  struct stat st {};
  if (::stat(log.c_str(), &st) == 0 && static_cast<uint64_t>(st.st_size) > log_rotate_bytes) {
    const fs::path old = data_dir / "app.old.log";
    (void)::rename(log.c_str(), old.c_str());
  }
  int fd = open_private_file(log, O_WRONLY | O_APPEND | O_CREAT);
  if (fd < 0) return;
  (void)write_all(fd, line);
  ::close(fd);
}

fs::path run_dir(const AppState& state) { return state.data_dir / "run"; }

fs::path core_exe_path(const AppState& state, std::string_view name) { return state.cores_dir / name; }

uint64_t unix_seconds(std::chrono::system_clock::time_point time) {
  auto secs = std::chrono::floor<std::chrono::seconds>(time.time_since_epoch()).count();
  return secs < 0 ? 0 : static_cast<uint64_t>(secs);
}

uint64_t unix_now() { return unix_seconds(std::chrono::system_clock::now()); }

std::optional<std::string> read_file_text(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream ss;
  ss << in.rdbuf();
  if (in.bad()) return std::nullopt;
  return ss.str();
}

}  // namespace tuq
