// fake-sing-box: a stand-in for sing-box in tests of the TUN helper. It is started like
// sing-box ("run -c <config> -D <folder>"), changes into the folder, reads and checks the
// configuration (exit 1 with a "FATAL" line on standard error for one it cannot use), writes
// its log to the configuration's log.output (relative paths are taken inside the folder) with
// the line "sing-box started" once the pretended tunnel is up, mirrors each log line on its
// standard output, and then runs until it gets SIGTERM, SIGINT or SIGHUP (exit 0) or is killed.
// It never creates a TUN device, never changes a route and opens no socket: the machine's
// network stays as it is.
//
// Environment knobs for tests:
//   FAKE_SINGBOX_EXIT_CODE=<n>          print a FATAL line and exit with n at once
//   FAKE_SINGBOX_FAIL_FIRST=<n>         the first n starts in one folder print a FATAL line and
//                                       exit with 1 (counted in "fake-sing-box.starts" there)
//   FAKE_SINGBOX_READY_DELAY_MS=<n>     wait n ms before logging "sing-box started";
//                                       "never" (or a negative n): never log it, keep running
//   FAKE_SINGBOX_DIE_AFTER_MS=<n>       n ms after "sing-box started", log an error line and
//                                       exit with FAKE_SINGBOX_DIE_CODE (default 1)
//   FAKE_SINGBOX_RECORD=<file>          append one compact JSON line per start to <file>:
//                                       {"pid","argv","cwd","euid","stdin_null"}
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "singbox_config.hpp"
#include "tuq/json.hpp"

using namespace tuq;
using namespace tuq::fakesingbox;

namespace {

const auto started_at = std::chrono::steady_clock::now();

void write_all(int fd, std::string_view text) {
  while (!text.empty()) {
    ssize_t n = ::write(fd, text.data(), text.size());
    if (n <= 0) return;
    text.remove_prefix(static_cast<size_t>(n));
  }
}

std::string since_start() {
  auto s = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() -
                                                            started_at)
               .count();
  char buf[16];
  std::snprintf(buf, sizeof buf, "%04lld", static_cast<long long>(s));
  return buf;
}

[[noreturn]] void fatal(const std::string& message, int code = 1) {
  write_all(2, "FATAL[" + since_start() + "] " + message + "\n");
  std::_Exit(code);
}

std::optional<long long> env_int(const char* name) {
  const char* v = std::getenv(name);
  if (!v || !*v) return std::nullopt;
  char* end = nullptr;
  long long n = std::strtoll(v, &end, 10);
  if (*end != '\0') return std::nullopt;
  return n;
}

bool stdin_is_null() {
  struct stat in {
  }, null{};
  return ::fstat(0, &in) == 0 && ::stat("/dev/null", &null) == 0 && S_ISCHR(in.st_mode) &&
         in.st_rdev == null.st_rdev;
}

std::string current_dir() {
  char cwd[4096] = {};
  return ::getcwd(cwd, sizeof cwd) ? cwd : "";
}

void record_start(const std::vector<std::string>& argv) {
  const char* path = std::getenv("FAKE_SINGBOX_RECORD");
  if (!path || !*path) return;
  Json rec = Json::object();
  rec["pid"] = static_cast<long long>(::getpid());
  rec["argv"] = argv;
  rec["cwd"] = current_dir();
  rec["euid"] = static_cast<long long>(::geteuid());
  rec["stdin_null"] = stdin_is_null();
  int fd = ::open(path, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  if (fd < 0) return;
  write_all(fd, json_compact(rec) + "\n");
  ::close(fd);
}

struct Log {
  int fd = 2;  // -1: disabled
  bool timestamp = false;

  void line(const char* level, const std::string& text) const {
    std::string prefix;
    if (timestamp) {
      std::time_t t = std::time(nullptr);
      std::tm tm{};
      gmtime_r(&t, &tm);
      char buf[64];
      std::strftime(buf, sizeof buf, "+0000 %Y-%m-%d %H:%M:%S ", &tm);
      prefix = std::string(buf) + level + " ";
    } else {
      prefix = std::string(level) + "[" + since_start() + "] ";
    }
    std::string whole = prefix + text + "\n";
    if (fd >= 0) write_all(fd, whole);
    if (fd != 1 && fd != 2) write_all(1, whole);
  }
};

// Sleeps up to `ms` (forever when negative); true when a stop signal arrived.
bool wait_for_signal(const sigset_t& set, long long ms) {
  for (;;) {
    int sig;
    if (ms < 0) {
      sig = sigwaitinfo(&set, nullptr);
    } else {
      timespec ts{static_cast<time_t>(ms / 1000), static_cast<long>((ms % 1000) * 1000000)};
      sig = sigtimedwait(&set, nullptr, &ts);
      if (sig < 0 && errno == EAGAIN) return false;
    }
    if (sig > 0) return true;
    if (errno != EINTR) return false;
  }
}

// The start count in this folder, counting this start.
long long count_start() {
  const char* name = "fake-sing-box.starts";
  long long n = 0;
  std::ifstream in(name);
  if (in) in >> n;
  ++n;
  std::ofstream out(name, std::ios::trunc);
  out << n;
  return n;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv, argv + argc);
  if (args.size() >= 2 && args[1] == "version") {
    write_all(1, "sing-box version 0.0.0 (fake-sing-box test double)\n");
    return 0;
  }
  if (args.size() < 2 || (args[1] != "run" && args[1] != "check"))
    fatal("usage: sing-box run -c <config> -D <folder>");
  std::string config_path, dir;
  for (size_t i = 2; i < args.size(); ++i) {
    const std::string& a = args[i];
    bool config = a == "-c" || a == "--config";
    bool directory = a == "-D" || a == "--directory";
    if (!config && !directory) fatal("unknown flag: " + a);
    if (i + 1 >= args.size()) fatal("flag needs an argument: " + a);
    (config ? config_path : dir) = args[++i];
  }
  record_start(args);

  // Stop signals are taken synchronously, so none is lost between the checks below.
  sigset_t stop;
  sigemptyset(&stop);
  sigaddset(&stop, SIGTERM);
  sigaddset(&stop, SIGINT);
  sigaddset(&stop, SIGHUP);
  sigprocmask(SIG_BLOCK, &stop, nullptr);

  if (auto code = env_int("FAKE_SINGBOX_EXIT_CODE"))
    fatal("start service: exiting with code " + std::to_string(*code) +
              " as FAKE_SINGBOX_EXIT_CODE asks",
          static_cast<int>(*code));
  if (!dir.empty() && ::chdir(dir.c_str()) != 0)
    fatal("set working directory: " + std::string(std::strerror(errno)));
  if (auto first = env_int("FAKE_SINGBOX_FAIL_FIRST"); first && count_start() <= *first)
    fatal("start service: failing this start as FAKE_SINGBOX_FAIL_FIRST asks");
  if (config_path.empty()) config_path = "config.json";

  std::ifstream file(config_path, std::ios::binary);
  if (!file) fatal("read config at " + config_path + ": " + std::strerror(errno));
  std::stringstream text;
  text << file.rdbuf();
  auto doc = json_parse(text.str());
  if (!doc) fatal("decode config at " + config_path + ": invalid JSON");
  auto checked = check_config(*doc);
  if (checked.index() == 1) fatal("decode config at " + config_path + ": " + std::get<1>(checked));
  const SingBoxConfig& cfg = std::get<0>(checked);
  if (args[1] == "check") return 0;

  Log log;
  log.timestamp = cfg.timestamp;
  if (cfg.log_disabled) {
    log.fd = -1;
  } else if (cfg.log_output) {
    log.fd = ::open(cfg.log_output->c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    if (log.fd < 0)
      fatal("create service: open log output " + *cfg.log_output + ": " + std::strerror(errno));
  }

  for (const auto& t : cfg.tuns)
    log.line("INFO", "inbound/tun[" + t.tag + "]: started at " + t.interface_name +
                         " (fake-sing-box: no device created, no routes changed)");

  long long delay = 0;
  if (const char* v = std::getenv("FAKE_SINGBOX_READY_DELAY_MS"); v && *v) {
    delay =
        std::string_view(v) == "never" ? -1 : env_int("FAKE_SINGBOX_READY_DELAY_MS").value_or(0);
  }
  if (delay < 0) {
    wait_for_signal(stop, -1);
    log.line("INFO", "sing-box closed");
    return 0;
  }
  if (delay > 0 && wait_for_signal(stop, delay)) {
    log.line("INFO", "sing-box closed");
    return 0;
  }
  auto elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - started_at);
  char took[32];
  std::snprintf(took, sizeof took, "%.2fs", elapsed.count());
  log.line("INFO", std::string("sing-box started (") + took + ")");

  auto die = env_int("FAKE_SINGBOX_DIE_AFTER_MS");
  if (!die) {
    wait_for_signal(stop, -1);
    log.line("INFO", "sing-box closed");
    return 0;
  }
  if (wait_for_signal(stop, std::max<long long>(*die, 0))) {
    log.line("INFO", "sing-box closed");
    return 0;
  }
  int code = static_cast<int>(env_int("FAKE_SINGBOX_DIE_CODE").value_or(1));
  log.line("ERROR", "fake-sing-box: exiting with code " + std::to_string(code) +
                        " as FAKE_SINGBOX_DIE_AFTER_MS asks");
  write_all(2, "fake-sing-box: exiting with code " + std::to_string(code) + "\n");
  return code;
}
