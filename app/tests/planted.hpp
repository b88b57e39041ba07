#pragma once
// Entries planted under the names the client writes: links out of the folder, special files
// that block an open, folders. Each kind knows what must be true once the write is done: the
// name holds a new private file and nothing outside has changed.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <functional>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "test_util.hpp"

namespace tuq::test {

// What the links point at, away from the folder under test.
struct Outside {
  TempDir dir;
  std::filesystem::path target = dir / "target";
  std::filesystem::path nowhere = dir / "nowhere";
  std::filesystem::path folder = dir / "folder";
  Outside() {
    write_text(target, "outside text");
    ::chmod(target.c_str(), 0644);
    std::filesystem::create_directory(folder);
    ::chmod(folder.c_str(), 0755);
  }
};

inline unsigned lmode(const std::filesystem::path& p) {
  struct stat st {};
  if (::lstat(p.c_str(), &st) != 0) return 01000000;
  return st.st_mode & 07777;
}

inline bool is_plain_file(const std::filesystem::path& p) {
  struct stat st {};
  return ::lstat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode) && st.st_nlink == 1;
}

// The entries next to `name` that it was renamed aside to.
inline std::vector<std::filesystem::path> set_aside(const std::filesystem::path& name) {
  std::vector<std::filesystem::path> out;
  std::error_code ec;
  const std::string prefix = name.filename().string() + ".aside-";
  for (const auto& e : std::filesystem::directory_iterator(name.parent_path(), ec)) {
    if (e.path().filename().string().starts_with(prefix)) out.push_back(e.path());
  }
  return out;
}

struct PlantKind {
  const char* kind;
  // Renamed aside rather than removed: it may hold something of its own.
  bool kept_aside = false;
  bool root_only = false;
  std::function<bool(const std::filesystem::path& at, const Outside& out)> plant;
};

inline bool plant_socket(const std::filesystem::path& at) {
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  if (at.native().size() >= sizeof addr.sun_path) return false;
  std::strcpy(addr.sun_path, at.c_str());
  const bool ok = ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  ::close(fd);
  return ok;
}

inline std::vector<PlantKind> plant_kinds() {
  namespace fs = std::filesystem;
  return {
      {"link to an outside file", false, false,
       [](const fs::path& at, const Outside& o) { return ::symlink(o.target.c_str(), at.c_str()) == 0; }},
      {"link to nothing", false, false,
       [](const fs::path& at, const Outside& o) { return ::symlink(o.nowhere.c_str(), at.c_str()) == 0; }},
      {"link to an outside folder", false, false,
       [](const fs::path& at, const Outside& o) { return ::symlink(o.folder.c_str(), at.c_str()) == 0; }},
      {"link to /dev/null", false, false,
       [](const fs::path& at, const Outside&) { return ::symlink("/dev/null", at.c_str()) == 0; }},
      {"second name of an outside file", false, false,
       [](const fs::path& at, const Outside& o) { return ::link(o.target.c_str(), at.c_str()) == 0; }},
      {"fifo", false, false, [](const fs::path& at, const Outside&) { return ::mkfifo(at.c_str(), 0666) == 0; }},
      {"unix socket", false, false, [](const fs::path& at, const Outside&) { return plant_socket(at); }},
      {"folder", true, false,
       [](const fs::path& at, const Outside&) {
         fs::create_directory(at);
         write_text(at / "keep", "kept");
         return true;
       }},
      {"device node", false, true,
       [](const fs::path& at, const Outside&) { return ::mknod(at.c_str(), S_IFCHR | 0666, makedev(1, 3)) == 0; }},
      {"another user's file", true, true,
       [](const fs::path& at, const Outside&) {
         write_text(at, "theirs");
         return ::chown(at.c_str(), 65534, 65534) == 0;
       }},
  };
}

// After the write: nothing outside changed, and what was planted at `at` is gone, or renamed
// aside whole when it may hold something.
inline void expect_untouched(const PlantKind& kind, const std::filesystem::path& at, const Outside& o) {
  namespace fs = std::filesystem;
  EXPECT_EQ(read_text(o.target), "outside text");
  EXPECT_EQ(lmode(o.target), 0644u);
  EXPECT_FALSE(fs::exists(fs::symlink_status(o.nowhere)));
  EXPECT_EQ(lmode(o.folder), 0755u);
  EXPECT_TRUE(fs::is_empty(o.folder));
  EXPECT_TRUE(fs::is_character_file("/dev/null"));
  if (!kind.kept_aside) return;
  const auto aside = set_aside(at);
  ASSERT_EQ(aside.size(), 1u);
  if (std::string(kind.kind) == "folder") {
    EXPECT_EQ(read_text(aside[0] / "keep"), "kept");
  } else {
    EXPECT_EQ(read_text(aside[0]), "theirs");
  }
}

// Runs `action` on a thread of its own and tells whether it ended within `limit`. One stuck
// in an open of a fifo among `fifos` is let go by opening the other end, so a failure is
// reported rather than hanging the suite.
inline bool ends_within(const std::function<void()>& action, const std::vector<std::filesystem::path>& fifos,
                        std::chrono::seconds limit = std::chrono::seconds(60)) {
  std::packaged_task<void()> task(action);
  auto done = task.get_future();
  std::thread thread(std::move(task));
  const bool in_time = done.wait_for(limit) == std::future_status::ready;
  std::vector<int> held;  // read ends stay open until the action is over: no SIGPIPE
  while (done.wait_for(std::chrono::milliseconds(100)) != std::future_status::ready) {
    for (const auto& fifo : fifos) {
      struct stat st {};
      if (::lstat(fifo.c_str(), &st) != 0 || !S_ISFIFO(st.st_mode)) continue;
      const int r = ::open(fifo.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
      if (r >= 0) held.push_back(r);
      const int w = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
      if (w >= 0) ::close(w);  // a reader waiting in open goes on and then reads the end
    }
  }
  thread.join();
  for (int fd : held) ::close(fd);
  done.get();
  return in_time;
}

}  // namespace tuq::test
