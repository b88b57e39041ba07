#pragma once
// The one way the client writes and reads its own files (the data folder, the key folder):
// files 0600 in folders 0700, whatever the umask, and no write ever reaches past the name it
// was given or waits on a special file.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

namespace tuq {

enum class PrivateOpen {
  Append,   // the end of what is there
  Replace,  // empty first
};

// A file of the user's own opened for writing (O_CLOEXEC), 0600 also when it existed; -1 with
// errno on failure. The last component is never followed and nothing there is opened that
// could block: a link, a fifo, a socket, a device or a file with further names is removed, a
// folder or another owner's file renamed aside (`<name>.aside-<hex>`), and a new file made in
// its place. What a link pointed at is never touched.
int open_private_file(const std::filesystem::path& path, PrivateOpen how);

// Like create_directories, each folder it makes 0700.
std::error_code make_private_dirs(const std::filesystem::path& dir);
// The same, where `dir` itself must be a folder and not a link to one: anything else under
// its name is put out of the way as open_private_file does.
std::error_code make_private_folder(const std::filesystem::path& dir);

// Writes `bytes` next to `target` (extension replaced by "tmp") through open_private_file,
// flushes them to disk, renames over the target (a link there is replaced, not followed) and
// flushes the folder. On failure the target keeps its old content and no temporary file stays.
std::error_code write_atomic(const std::filesystem::path& target, std::string_view bytes);

// The whole of a regular file (a link to one is followed), or none when it cannot be read or
// is anything else: a fifo, a device or a socket under the name never blocks the read.
std::optional<std::string> read_file_text(const std::filesystem::path& path);

}  // namespace tuq
