// The opener facility hands links to the desktop's default handler.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "desktop/desktop.hpp"
#include "platform/file_modes.hpp"
#include "tuq/process_limits.hpp"

namespace fs = std::filesystem;

namespace {

void write_file(const fs::path& path, const std::string& text) {
  fs::create_directories(path.parent_path());
  std::ofstream(path) << text;
}

std::string read_file(const fs::path& path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// The handler is started with the umask and the open-file limit the client was started with,
// not its private umask and raised limit: a browser started from here lives on as the user's.
TEST(Opener, TheHandlerGetsTheUmaskTheClientWasStartedWith) {
  char tmpl[] = "/tmp/tuq-opener-XXXXXX";
  ASSERT_NE(::mkdtemp(tmpl), nullptr);
  const fs::path dir = tmpl;
  const fs::path out = dir / "opened";
  // Read by GLib at its first look at the desktop's handlers; this test runs in a process of its own.
  ::setenv("XDG_DATA_HOME", (dir / "share").c_str(), 1);
  ::setenv("XDG_DATA_DIRS", (dir / "none").c_str(), 1);
  ::setenv("XDG_CONFIG_HOME", (dir / "config").c_str(), 1);
  ::setenv("XDG_CONFIG_DIRS", (dir / "none").c_str(), 1);
  write_file(dir / "handler.sh", "#!/bin/sh\n{ umask; ulimit -Sn; echo \"$1\"; } > '" + out.string() + ".tmp'\nmv '" +
                                     out.string() + ".tmp' '" + out.string() + "'\n");
  fs::permissions(dir / "handler.sh", fs::perms::owner_all);
  write_file(dir / "share/applications/tuq-test-handler.desktop",
             "[Desktop Entry]\nType=Application\nName=Handler\nExec=" + (dir / "handler.sh").string() +
                 " %u\nMimeType=x-scheme-handler/tuqtest;\n");
  write_file(dir / "config/mimeapps.list",
             "[Default Applications]\nx-scheme-handler/tuqtest=tuq-test-handler.desktop\n"
             "inode/directory=tuq-test-handler.desktop\n");
  auto opened = [&] {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (!fs::exists(out) && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    std::string text = read_file(out);
    fs::remove(out);
    return text;
  };

  const mode_t old_mask = ::umask(022);
  rlimit files{};
  ::getrlimit(RLIMIT_NOFILE, &files);
  const rlimit old_files = files;
  files.rlim_cur = 512;
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &files), 0);
  tuq::make_new_files_private();
  tuq::raise_open_file_limit();
  ASSERT_EQ(tuq::open_file_limit(), files.rlim_max);
  EXPECT_EQ(tuq::open_uri("tuqtest://x/y"), std::nullopt);
  EXPECT_EQ(opened(), "0022\n512\ntuqtest://x/y\n");
  // A folder's handler is found by its content type.
  EXPECT_EQ(tuq::open_folder((dir / "share").string()), std::nullopt);
  EXPECT_EQ(opened().substr(0, 9), "0022\n512\n");
  ::umask(old_mask);
  ::setrlimit(RLIMIT_NOFILE, &old_files);
  fs::remove_all(dir);
}

}  // namespace
