#pragma once
// Pieces shared by the tests of modules main and tray: a state in a temporary data folder, the
// recording shell, a runtime, a tray icon that records what it is told, and the dispatcher
// with an answer that can be waited for.
#include <boost/asio/use_future.hpp>
#include <chrono>
#include <condition_variable>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "appupdate.hpp"
#include "main.hpp"
#include "runtime.hpp"
#include "shell.hpp"
#include "state.hpp"
#include "test_util.hpp"
#include "tray.hpp"

namespace tuq::test {

class FakeTrayIcon final : public TrayIcon {
 public:
  void set_menu(TrayMenu menu) override {
    std::lock_guard lock(mutex_);
    menus_.push_back(std::move(menu));
  }
  void set_tooltip(std::string text) override {
    std::lock_guard lock(mutex_);
    tooltips_.push_back(std::move(text));
  }
  std::vector<TrayMenu> menus() {
    std::lock_guard lock(mutex_);
    return menus_;
  }
  std::vector<std::string> tooltips() {
    std::lock_guard lock(mutex_);
    return tooltips_;
  }

 private:
  std::mutex mutex_;
  std::vector<TrayMenu> menus_;
  std::vector<std::string> tooltips_;
};

// One answer of the dispatcher, waited for with a limit so a broken build fails, not hangs.
class AnswerBox {
 public:
  Answer answer() {
    return [this](CommandResult r) {
      std::lock_guard lock(mutex_);
      results_.push_back(std::move(r));
      cv_.notify_all();
    };
  }
  std::optional<CommandResult> wait(std::chrono::seconds limit = std::chrono::seconds(120)) {
    std::unique_lock lock(mutex_);
    if (!cv_.wait_for(lock, limit, [&] { return !results_.empty(); })) return std::nullopt;
    return results_.front();
  }
  size_t count() {
    std::lock_guard lock(mutex_);
    return results_.size();
  }

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  std::vector<CommandResult> results_;
};

struct MainFixture {
  TempDir dir;
  Runtime runtime{2};
  std::shared_ptr<RecordingShell> shell = std::make_shared<RecordingShell>();
  std::shared_ptr<AppState> state;
  AppHandle app;
  std::shared_ptr<Tray> tray = std::make_shared<Tray>();
  std::shared_ptr<FakeTrayIcon> icon = std::make_shared<FakeTrayIcon>();
  int quits = 0;
  CommandContext commands;

  explicit MainFixture(Persist persist = {}, std::vector<Server> servers = {}) {
    std::filesystem::create_directories(dir.path() / "data" / "run");
    std::filesystem::create_directories(dir.path() / "cores");
    state = std::make_shared<AppState>(dir.path() / "data", dir.path() / "cores", HttpClient::create(),
                                       std::move(persist), std::move(servers), std::nullopt);
    app = AppHandle{state, shell, runtime.executor()};
    tray->set_icon(icon);
    commands = CommandContext{app, tray, std::make_shared<Pending>(), [this] { ++quits; }};
  }

  // Runs a command and waits for its answer.
  CommandResult call(std::string_view name, const Json& args = Json::object()) {
    AnswerBox box;
    const bool known = dispatch_command(commands, name, args, box.answer());
    EXPECT_TRUE(known) << name;
    auto r = box.wait();
    EXPECT_TRUE(r.has_value()) << name << " did not answer";
    return r.value_or(CommandResult::failure("no answer"));
  }

  std::string log() { return read_text(dir.path() / "data" / "app.log"); }

  template <class T>
  T run(Task<T> task) {
    return asio::co_spawn(runtime.executor(), std::move(task), asio::use_future).get();
  }
  void run(Task<> task) { asio::co_spawn(runtime.executor(), std::move(task), asio::use_future).get(); }
};

inline Server test_server(std::string id) {
  Server s;
  s.id = std::move(id);
  s.name = "Server " + s.id;
  s.protocol = "vless";
  s.config = Json{{"outbounds", Json::array({Json{{"protocol", "vless"}, {"tag", "proxy"}}})}};
  return s;
}

}  // namespace tuq::test
