// The data folder's files: atomic replacement, state.json and servers.json, the log.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <new>

#include "state.hpp"
#include "tuq/text.hpp"

namespace tuq {

namespace fs = std::filesystem;

namespace {

// Takes errno as it stands, so it has to run before another call can change it; write_atomic calls
// it before closing the descriptor.
std::error_code last_error() { return std::error_code(errno, std::generic_category()); }

void append_escape(std::string& out, const char* prefix, unsigned value, int digits) {
  static constexpr char hex[] = "0123456789abcdef";
  out += prefix;
  for (int shift = (digits - 1) * 4; shift >= 0; shift -= 4) out += hex[(value >> shift) & 0xf];
}

// The message as the log may hold it: line feeds stay (a message may go on over several
// lines), every other control character (C0, DEL, C1) and every byte that is not UTF-8 is
// written as an escape, so nothing in a line can act on the terminal that shows the log.
void append_log_text(std::string& out, std::string_view message) {
  size_t i = 0;
  while (i < message.size()) {
    const size_t start = i;
    const auto byte = static_cast<unsigned char>(message[i]);
    if (byte < 0x80) {
      ++i;
      if ((byte < 0x20 && byte != '\n') || byte == 0x7f) {
        append_escape(out, "\\x", byte, 2);
      } else {
        out += static_cast<char>(byte);
      }
      continue;
    }
    const char32_t cp = next_code_point(message, i);
    const std::string_view seq = message.substr(start, i - start);
    if (cp == 0xFFFD && seq != "\xEF\xBF\xBD") {
      for (const char c : seq) append_escape(out, "\\x", static_cast<unsigned char>(c), 2);
    } else if (cp < 0xA0) {
      append_escape(out, "\\u", static_cast<unsigned>(cp), 4);
    } else {
      out += seq;
    }
  }
}

// Rotation and append happen under one lock so that two callers never both rotate (which
// would push a one-line log over the older generation).
std::mutex log_mutex;

}  // namespace

namespace {

// Deeper than anything the client or WebKit makes; bounds the descriptors held at once.
constexpr int max_tighten_depth = 64;

// chmod of what `path_fd` (an O_PATH descriptor) refers to, never of a link's target.
void chmod_opened(int path_fd, mode_t mode) {
  char proc[40];
  std::snprintf(proc, sizeof proc, "/proc/self/fd/%d", path_fd);
  ::chmod(proc, mode);
}

// Whether the folder `dir_fd` (O_PATH) has any entry.
bool has_entries(int dir_fd) {
  const int list_fd = ::openat(dir_fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (list_fd < 0) return false;
  DIR* dir = ::fdopendir(list_fd);
  if (!dir) {
    ::close(list_fd);
    return false;
  }
  bool any = false;
  while (const dirent* entry = ::readdir(dir)) {
    const std::string_view name = entry->d_name;
    if (name != "." && name != "..") {
      any = true;
      break;
    }
  }
  ::closedir(dir);
  return any;
}

// `dir_fd` (O_PATH, a folder, `where` below the data folder) and everything below it: folders
// 0700, anything else but a link 0600. Each entry is opened without following links and
// changed through that descriptor, so a link, or an entry swapped for one meanwhile, leads
// nowhere. Folders whose entries lie past the depth limit go to `too_deep`.
void tighten_tree(int dir_fd, int depth, const std::string& where, std::vector<std::string>& too_deep) {
  chmod_opened(dir_fd, 0700);
  if (depth >= max_tighten_depth) {
    if (has_entries(dir_fd)) too_deep.push_back(where);
    return;
  }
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
        tighten_tree(fd, depth + 1, where.empty() ? name : where + "/" + name, too_deep);
      } else if (!S_ISLNK(st.st_mode) && (st.st_mode & 07777) != 0600) {
        chmod_opened(fd, 0600);
      }
    }
    ::close(fd);
  }
}

// Enough to find them; a tree built to flood the log gets a count for the rest.
constexpr size_t max_named_too_deep = 8;

}  // namespace

void tighten_data_dir(const fs::path& data_dir) {
  // The data folder itself may be a link (moved to another disk): the folder it names is the
  // data folder. Only the entries below it are never followed.
  const int fd = ::open(data_dir.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  std::vector<std::string> too_deep;
  tighten_tree(fd, 0, {}, too_deep);
  ::close(fd);
  for (size_t i = 0; i < too_deep.size() && i < max_named_too_deep; ++i) {
    log_line(data_dir, "state: not tightened below " + too_deep[i] + " (more than " +
                           std::to_string(max_tighten_depth) + " folders deep)");
  }
  if (too_deep.size() > max_named_too_deep) {
    log_line(data_dir, "state: " + std::to_string(too_deep.size() - max_named_too_deep) +
                           " more folders not tightened (more than " + std::to_string(max_tighten_depth) +
                           " folders deep)");
  }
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
  (void)make_private_folder(data_dir / "run");
  tighten_data_dir(data_dir);

  std::optional<SecretBox> box = SecretBox::open_default();
  if (!box) log_line(data_dir, "state: no key to protect credentials; they are not saved");

  Persist persist;
  const fs::path state_path = data_dir / "state.json";
  if (auto text = read_file_text(state_path)) {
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
  if (auto text = read_file_text(data_dir / "servers.json")) {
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
  append_log_text(line, message);
  line += '\n';
  const fs::path log = data_dir / "app.log";
  std::lock_guard lock(log_mutex);
  struct stat st {};
  // The size of the log itself: a link there is no log of ours and is cleared when opened.
  if (::lstat(log.c_str(), &st) == 0 && S_ISREG(st.st_mode) && static_cast<uint64_t>(st.st_size) > log_rotate_bytes) {
    const fs::path old = data_dir / "app.old.log";
    (void)::rename(log.c_str(), old.c_str());
  }
  int fd = open_private_file(log, PrivateOpen::Append);
  if (fd < 0) return;
  std::string_view left = line;
  while (!left.empty()) {
    const ssize_t n = ::write(fd, left.data(), left.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    left.remove_prefix(static_cast<size_t>(n));
  }
  ::close(fd);
}

fs::path run_dir(const AppState& state) { return state.data_dir / "run"; }

fs::path core_exe_path(const AppState& state, std::string_view name) { return state.cores_dir / name; }

uint64_t unix_seconds(std::chrono::system_clock::time_point time) {
  // floor rounds towards minus infinity: 1.9 s gives 1, and -0.5 s gives -1, which the next line
  // turns into 0.
  auto secs = std::chrono::floor<std::chrono::seconds>(time.time_since_epoch()).count();
  return secs < 0 ? 0 : static_cast<uint64_t>(secs);
}

uint64_t unix_now() { return unix_seconds(std::chrono::system_clock::now()); }

}  // namespace tuq
