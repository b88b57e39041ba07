#pragma once
// The local test back end (tools/qa-backend) as a child process, with its control endpoints:
// per-case answers (status, body, headers, delays) and the requests it received.
#include <gtest/gtest.h>
#include <httplib.h>

#include <chrono>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "platform/child_process.hpp"
#include "test_util.hpp"
#include "tuq/json.hpp"

namespace tuq::test {

class QaBackend {
 public:
  QaBackend() {
    ChildSpec spec;
    spec.exe = QA_BACKEND_EXE;
    spec.args = {"--port-file", (dir_ / "port").string()};
    auto started = ChildProcess::spawn(spec);
    if (auto* error = std::get_if<std::error_code>(&started)) {
      throw std::runtime_error("qa-backend: " + error->message());
    }
    // The child moves into the member before the wait, so if the wait ends in a throw, unwinding
    // destroys it along with the folder.
    child_.emplace(std::move(std::get<ChildProcess>(started)));
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (std::chrono::steady_clock::now() < end) {
      std::string text = read_text(dir_ / "port");
      // Empty text means the port is not there yet, and the loop looks again after 5 ms, for up to
      // 20 seconds.
      if (!text.empty()) {
        port_ = static_cast<uint16_t>(std::stoi(text));
        return;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    throw std::runtime_error("qa-backend did not start");
  }

  uint16_t port() const { return port_; }
  std::string origin() const { return "http://127.0.0.1:" + std::to_string(port_); }
  // What TUQ_QA_API is set to.
  std::string base() const { return origin() + "/api/v1"; }
  // The name goes into the path unescaped, so it must already be fit for a URL.
  std::string sub_url(const std::string& name) const { return origin() + "/__qa/sub/" + name; }

  // Forgets every rule, recorded request and issued token.
  void reset() {
    auto res = client().Post("/__qa/reset", "", "application/json");
    if (!res || res->status != 200) throw std::runtime_error("qa-backend: reset failed");
  }

  // Appends rules; see tools/qa-backend/main.cpp for their keys.
  void rules(const Json& list) {
    Json doc = Json::object();
    doc["rules"] = list;
    auto res = client().Post("/__qa/rules", json_compact(doc), "application/json");
    if (!res || res->status != 200) throw std::runtime_error("qa-backend refused the rules");
  }
  void rule(const Json& one) { rules(Json::array({one})); }

  // Every request received so far, oldest first.
  std::vector<Json> requests() {
    auto res = client().Get("/__qa/requests");
    if (!res || res->status != 200) throw std::runtime_error("qa-backend: no request list");
    auto doc = json_parse(res->body);
    std::vector<Json> out;
    for (const Json& r : (*doc)["requests"]) out.push_back(r);
    return out;
  }

  // Returns once a request for `path` has reached the back end.
  void wait_for_request(const std::string& path) {
    httplib::Client c = client();
    c.set_read_timeout(30, 0);
    auto res = c.Get("/__qa/wait", httplib::Params{{"path", path}}, httplib::Headers{});
    if (!res || res->status != 200) throw std::runtime_error("qa-backend: no request for " + path);
  }

  // Lets the requests held by rules with {"hold": name} be answered.
  void release(const std::string& name) {
    Json doc = Json::object();
    doc["name"] = name;
    auto res = client().Post("/__qa/release", json_compact(doc), "application/json");
    if (!res || res->status != 200) throw std::runtime_error("qa-backend: release failed");
  }

  std::vector<std::string> paths() {
    std::vector<std::string> out;
    for (const Json& r : requests()) out.push_back(r["path"].get<std::string>());
    return out;
  }

  // The first value of a recorded request's header (names compared without regard to case).
  static std::optional<std::string> header(const Json& request, std::string_view name) {
    for (const Json& h : request["headers"]) {
      std::string n = h[0].get<std::string>();
      // Lengths are compared first because std::equal takes its length from n alone and would read
      // past the end of a shorter name. "content-type" matches "Content-Type", both 12 characters
      // long.
      if (n.size() == name.size() &&
          std::equal(n.begin(), n.end(), name.begin(), [](char a, char b) { return std::tolower(a) == std::tolower(b); })) {
        return h[1].get<std::string>();
      }
    }
    return std::nullopt;
  }

 private:
  httplib::Client client() {
    httplib::Client c("127.0.0.1", port_);
    c.set_keep_alive(false);
    return c;
  }

  TempDir dir_;
  // Declared after dir_ and so destroyed before it: the child handle goes while the folder with
  // its port file still exists.
  std::optional<ChildProcess> child_;
  uint16_t port_ = 0;
};

// Shorthand for a rule.
inline Json answer(std::string path, int status, std::string body = "",
                   Json headers = Json::array(), std::optional<int> times = std::nullopt) {
  Json r = Json::object();
  r["path"] = std::move(path);
  r["status"] = status;
  r["body"] = std::move(body);
  r["headers"] = std::move(headers);
  // Without a count the key is left out altogether, not sent as null.
  if (times) r["times"] = *times;
  return r;
}

inline Json answer_json(std::string path, int status, Json body, std::optional<int> times = std::nullopt) {
  Json r = Json::object();
  r["path"] = std::move(path);
  r["status"] = status;
  // The body goes under "json" as a value, where answer() sends text under "body".
  r["json"] = std::move(body);
  if (times) r["times"] = *times;
  return r;
}

}  // namespace tuq::test
