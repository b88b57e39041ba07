// Child of the out-of-memory tests: a client that runs one request with little address space
// left, the way a machine without free memory runs it.
//
// Usage: tuq-memory-child ROOM_KIB DATA_DIR KIND TARGET
//   KIND sub:    the add_subscription command with TARGET as its input
//        api:    the api_public command, GET of the path TARGET
//        update: the updater's download of the package at the URL TARGET
// Before the request one small request warms the client up; then the address space is limited
// to what is mapped now plus ROOM_KIB. The command's answer goes to standard output as
// "answer <reply>", then, with the limit lifted, "stored as before" or "stored changed" for
// state.json and servers.json, "servers <count>" and "again <reply>" from a second small
// request. Exit code 0 once all of it is written.
#include <malloc.h>
#include <sys/resource.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <future>
#include <string>

#include "appupdate.hpp"
#include "main.hpp"
#include "tuq/base64.hpp"
#include "updater.hpp"

using namespace tuq;

namespace {

void put(const std::string& line) {
  const std::string text = line + "\n";
  if (::write(1, text.data(), text.size()) != static_cast<ssize_t>(text.size())) ::_exit(4);
}

uint64_t mapped_bytes() {
  std::ifstream in("/proc/self/status");
  for (std::string line; std::getline(in, line);) {
    if (line.rfind("VmSize:", 0) == 0) return std::stoull(line.substr(7)) * 1024;
  }
  return 0;
}

// Runs one command of the dispatcher and waits for its answer.
std::string command(const CommandContext& context, const std::string& name, const Json& args) {
  auto reply = std::make_shared<std::promise<std::string>>();
  auto got = reply->get_future();
  if (!dispatch_command(context, name, args,
                        [reply](CommandResult result) { reply->set_value(reply_envelope(result)); })) {
    ::_exit(2);
  }
  if (got.wait_for(std::chrono::minutes(2)) != std::future_status::ready) ::_exit(5);
  return got.get();
}

// The updater's download, as a detached task like the commands'.
std::string download(const AppHandle& app, const std::string& url) {
  UpdaterConfig config;
  config.pubkey = b64_encode(std::string("Ed") + std::string(40, '\x01'), B64Alphabet::Standard, true);
  config.current_version = "1.0.0";
  auto made = Updater::create(config);
  if (auto* error = std::get_if<UpdaterError>(&made)) return "create: " + error->message;
  auto updater = std::make_shared<Updater>(std::move(std::get<Updater>(made)));
  Update update;
  update.version = "9.0.0";
  update.download_url = url;
  update.signature = "none";
  update.timeout = std::chrono::minutes(2);
  auto reply = std::make_shared<std::promise<std::string>>();
  auto got = reply->get_future();
  spawn_task(app.executor, [](std::shared_ptr<Updater> u, Update up, std::shared_ptr<std::promise<std::string>> r) -> Task<> {
    ChunkCallback none;
    DownloadResult result = co_await u->download(up, none);
    auto* error = std::get_if<UpdaterError>(&result);
    r->set_value(error ? error->message : std::string("downloaded"));
  }(updater, std::move(update), reply));
  if (got.wait_for(std::chrono::minutes(2)) != std::future_status::ready) ::_exit(5);
  return got.get();
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 5) return 2;
  // One heap for every thread: a thread's own heap would take 64 MiB of address space at once.
  mallopt(M_ARENA_MAX, 1);
  const uint64_t room = std::stoull(argv[1]) * 1024;
  const std::string kind = argv[3];
  const std::string target = argv[4];

  auto state = load_app_state(argv[2], "cores", {});
  Runtime rt{2};
  AppHandle app{state, nullptr, rt.executor()};
  CommandContext context{app, nullptr, std::make_shared<Pending>(), [] {}};
  auto small = [&] { return command(context, "api_public", {{"method", "GET"}, {"path", "warm-up"}}); };
  small();

  auto stored = [&] {
    return read_file_text(state->data_dir / "state.json").value_or("") + '\0' +
           read_file_text(state->data_dir / "servers.json").value_or("");
  };
  const std::string files = stored();

  rlimit before{};
  ::getrlimit(RLIMIT_AS, &before);
  const rlimit tight{mapped_bytes() + room, before.rlim_max};
  if (::setrlimit(RLIMIT_AS, &tight) != 0) return 3;
  std::string answer;
  if (kind == "sub") {
    answer = command(context, "add_subscription", {{"input", target}});
  } else if (kind == "api") {
    answer = command(context, "api_public", {{"method", "GET"}, {"path", target}});
  } else if (kind == "update") {
    answer = download(app, target);
  } else {
    return 2;
  }
  if (::setrlimit(RLIMIT_AS, &before) != 0) return 3;

  put("answer " + answer);
  put(std::string("stored ") + (stored() == files ? "as before" : "changed"));
  put("servers " + std::to_string(state->servers.copy().size()));
  put("again " + small());
  std::fflush(nullptr);
  ::_exit(0);  // the runtime's threads may still hold the transfer that was refused
}
