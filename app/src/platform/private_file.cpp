#include "platform/private_file.hpp"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "tuq/crypto.hpp"
#include "tuq/text.hpp"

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

// A file we may write in place: plain, ours, and under no other name.
bool own_plain_file(const struct stat& st) {
  return S_ISREG(st.st_mode) && st.st_nlink == 1 && st.st_uid == ::geteuid();
}

// Puts what is under `path` out of the way. Links and special files hold nothing of their
// own and a file with further names keeps its content under those, so they are removed; a
// folder or another owner's file may hold something, so it is renamed aside.
bool clear_away(const fs::path& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return errno == ENOENT;
  const bool keep = S_ISDIR(st.st_mode) || (S_ISREG(st.st_mode) && st.st_nlink == 1);
  if (!keep) return ::unlink(path.c_str()) == 0 || errno == ENOENT;
  for (int attempt = 0; attempt < 8; ++attempt) {
    fs::path aside = path;
    aside += ".aside-" + hex_lower(random_bytes(4));
    int done = ::renameat2(AT_FDCWD, path.c_str(), AT_FDCWD, aside.c_str(), RENAME_NOREPLACE);
    // A file system without the flag: the random name stands in for it.
    if (done != 0 && errno == EINVAL) done = ::rename(path.c_str(), aside.c_str());
    if (done == 0 || errno == ENOENT) return true;
    if (errno != EEXIST && errno != ENOTEMPTY) return false;
  }
  return false;
}

int fail_with(int fd, int err) {
  ::close(fd);
  errno = err;
  return -1;
}

}  // namespace

int open_private_file(const fs::path& path, PrivateOpen how) {
  const int flags = O_WRONLY | O_CLOEXEC | O_NOFOLLOW | O_NOCTTY | (how == PrivateOpen::Append ? O_APPEND : 0);
  int err = EEXIST;
  // Each round either returns or clears the name; more rounds only when something keeps
  // planting entries there meanwhile.
  for (int round = 0; round < 4; ++round) {
    int fd = ::open(path.c_str(), flags | O_CREAT | O_EXCL, 0600);
    if (fd >= 0) {
      if (::fchmod(fd, 0600) != 0) return fail_with(fd, errno);  // under a narrow umask
      return fd;
    }
    if (errno != EEXIST) return -1;
    // Non-blocking, so a fifo without a reader does not hold us here; checked before use.
    fd = ::open(path.c_str(), flags | O_NONBLOCK);
    err = errno;
    if (fd >= 0) {
      struct stat st {};
      if (::fstat(fd, &st) != 0) return fail_with(fd, errno);
      if (own_plain_file(st)) {
        if (::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK) != 0) return fail_with(fd, errno);
        if (how == PrivateOpen::Replace && ::ftruncate(fd, 0) != 0) return fail_with(fd, errno);
        if ((st.st_mode & 07777) != 0600 && ::fchmod(fd, 0600) != 0) return fail_with(fd, errno);
        return fd;
      }
      ::close(fd);
      err = EEXIST;
    } else if (err == ENOENT) {
      continue;  // gone meanwhile
    } else {
      // Our own file that cannot be opened (a mode without write) is not put aside.
      struct stat st {};
      if (::lstat(path.c_str(), &st) == 0 && own_plain_file(st)) {
        errno = err;
        return -1;
      }
    }
    if (!clear_away(path)) return -1;
  }
  errno = err;
  return -1;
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

std::error_code make_private_folder(const fs::path& dir) {
  struct stat st {};
  if (::lstat(dir.c_str(), &st) == 0 && !S_ISDIR(st.st_mode) && !clear_away(dir)) return last_error();
  return make_private_dirs(dir);
}

std::error_code write_atomic(const fs::path& target, std::string_view bytes) {
  fs::path parent = target.parent_path();
  if (auto ec = make_private_dirs(parent)) return ec;
  fs::path tmp = target;
  tmp.replace_extension("tmp");
  int fd = open_private_file(tmp, PrivateOpen::Replace);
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

std::optional<std::string> read_file_text(const fs::path& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
  if (fd < 0) return std::nullopt;
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) ||
      ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK) != 0) {
    ::close(fd);
    return std::nullopt;
  }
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

}  // namespace tuq
