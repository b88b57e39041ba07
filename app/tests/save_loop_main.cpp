// Fork server for the crash-safety test, so that each of its hundreds of savers starts in a
// fraction of a millisecond instead of loading every shared library again.
//
// Usage: tuq-app-save-loop DATA_DIR. Commands arrive on standard input, one byte each:
//   'f'  fork a saver and answer its process id and a line feed on standard output. The saver
//        loads the state from DATA_DIR, then changes and saves it until it is killed; after its
//        first save in the loop it writes one byte to descriptor 3.
//   'w'  reap the last saver and answer "d\n".
// End of input ends the server.
#include <curl/curl.h>
#include <sodium.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>

#include "state.hpp"

namespace {

void put(int fd, const std::string& text) {
  size_t done = 0;
  while (done < text.size()) {
    ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n <= 0) _exit(3);
    done += static_cast<size_t>(n);
  }
}

[[noreturn]] void save_forever(const char* data_dir) {
  auto state = tuq::load_app_state(data_dir, "cores");
  bool told = false;
  for (uint64_t i = 0;; ++i) {
    state->persist.with([i](tuq::Persist& p) {
      p.settings.lang = "loop-" + std::to_string(i);
      p.auth.refresh = "refresh-" + std::to_string(i);
      p.pings["srv-" + std::to_string(i % 50)] = static_cast<int32_t>(i % 1000);
    });
    tuq::save_state(*state);
    if (!told) {
      told = true;
      put(3, "s");
    }
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) return 2;
  // Library set-up the savers would otherwise each repeat; it starts no thread, so forking
  // after it is safe.
  curl_global_init(CURL_GLOBAL_DEFAULT);
  if (sodium_init() < 0) return 5;
  pid_t last = 0;
  char command = 0;
  while (::read(0, &command, 1) == 1) {
    if (command == 'f') {
      pid_t pid = ::fork();
      if (pid < 0) return 4;
      if (pid == 0) save_forever(argv[1]);
      last = pid;
      put(1, std::to_string(pid) + "\n");
    } else if (command == 'w') {
      int status = 0;
      if (last > 0) ::waitpid(last, &status, 0);
      last = 0;
      put(1, "d\n");
    }
  }
  return 0;
}
