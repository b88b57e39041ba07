// qa-backend: a local stand-in for the service's back end and subscription hosts, for tests.
// It listens on 127.0.0.1 only; the client reaches it through TUQ_QA_API
// ("http://127.0.0.1:<port>/api/v1") and through "/__qa/sub/…" subscription URLs.
//
//   qa-backend [--port N] [--port-file FILE]
//
// N = 0 (the default) takes a free port; the port is printed on standard output as
// "listening <port>" and, with --port-file, written to FILE once the socket is bound.
//
// Control endpoints (not recorded):
//   POST /__qa/reset     forget every rule, recorded request and issued token
//   POST /__qa/rules     {"rules": [rule, ...]} appended to the rules
//   GET  /__qa/requests  {"requests": [{"method","path","query","headers":[[n,v],...],"body"}]}
//   GET  /__qa/wait?path=P  answers once a request for P has arrived (504 after 20 s)
//   POST /__qa/release   {"name": "..."} lets the requests held by that name be answered
//   GET  /__qa/health    "ok"
//
// A rule: {"path": "/api/v1/auth/refresh", "method": "POST" (optional), "prefix": false,
//          "status": 200, "body": "text" or "json": value, "content_type": "...",
//          "headers": [["name", "value"], ...], "delay_ms": 0, "times": n (optional),
//          "bearer": false, "gather": n (optional), "hold": "name" (optional)}
// The first rule whose method and path match answers; one with "times" is used that often.
// With "bearer" the rule answers only a request whose "Authorization: Bearer <token>" names a
// live access token (see below); any other gets 401 {"detail": "invalid_token"}. With "gather"
// the first n requests the rule matches are held until all n have arrived (at most 20 s), so
// that n clients get their answers at the same moment. With "hold" a request waits until the
// test releases that name (at most 20 s).
//
// Without a matching rule the five auth paths answer like a small account service (tokens
// "qa-access-<n>" and "qa-refresh-<n>"; a refresh with an unknown token gets 401), and every
// other path gets 404 {"detail": "no_rule"}.
//
// cpp-httplib does not read the body of a GET; such a request is recorded with an empty body
// (its Content-Length header shows what was sent) and its connection is closed after the answer.
#include <httplib.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "tuq/json.hpp"

using tuq::Json;

namespace {

struct Rule {
  std::optional<std::string> method;
  std::string path;
  bool prefix = false;
  int status = 200;
  std::string body;
  std::string content_type = "text/plain";
  std::vector<std::pair<std::string, std::string>> headers;
  int delay_ms = 0;
  std::optional<int> times;
  bool bearer = false;
  // Shared by the copies taken on each match.
  struct Gather {
    int wanted = 0;
    int arrived = 0;
  };
  std::shared_ptr<Gather> gather;
  std::string hold;
};

class Backend {
 public:
  void reset() {
    std::lock_guard lock(mutex_);
    rules_.clear();
    records_ = Json::array();
    refresh_tokens_.clear();
    released_.clear();
    access_tokens_.clear();
    issued_ = 0;
  }

  std::optional<std::string> add_rules(const Json& doc) {
    if (!doc.is_object() || !doc.contains("rules") || !doc["rules"].is_array()) return "need {\"rules\": [...]}";
    std::vector<Rule> parsed;
    for (const Json& r : doc["rules"]) {
      if (!r.is_object() || !r.contains("path") || !r["path"].is_string()) return "a rule needs a path";
      Rule rule;
      rule.path = r["path"].get<std::string>();
      if (r.contains("method") && r["method"].is_string()) rule.method = r["method"].get<std::string>();
      rule.prefix = r.value("prefix", false);
      rule.status = r.value("status", 200);
      if (r.contains("json")) {
        rule.body = tuq::json_compact(r["json"]);
        rule.content_type = "application/json";
      } else {
        rule.body = r.value("body", std::string());
      }
      rule.content_type = r.value("content_type", rule.content_type);
      if (r.contains("headers") && r["headers"].is_array()) {
        for (const Json& h : r["headers"]) {
          if (h.is_array() && h.size() == 2 && h[0].is_string() && h[1].is_string()) {
            rule.headers.emplace_back(h[0].get<std::string>(), h[1].get<std::string>());
          }
        }
      }
      rule.delay_ms = r.value("delay_ms", 0);
      if (r.contains("times") && r["times"].is_number_integer()) rule.times = r["times"].get<int>();
      rule.bearer = r.value("bearer", false);
      rule.hold = r.value("hold", std::string());
      if (r.contains("gather") && r["gather"].is_number_integer()) {
        rule.gather = std::make_shared<Rule::Gather>();
        rule.gather->wanted = r["gather"].get<int>();
      }
      parsed.push_back(std::move(rule));
    }
    std::lock_guard lock(mutex_);
    for (auto& rule : parsed) rules_.push_back(std::move(rule));
    return std::nullopt;
  }

  Json requests() {
    std::lock_guard lock(mutex_);
    return records_;
  }

  bool wait_for(const std::string& path) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, std::chrono::seconds(20), [&] {
      for (const Json& r : records_) {
        if (r["path"] == path) return true;
      }
      return false;
    });
  }

  void release(const std::string& name) {
    std::lock_guard lock(mutex_);
    released_.insert(name);
    changed_.notify_all();
  }

  void serve(const httplib::Request& req, httplib::Response& res) {
    Json headers = Json::array();
    for (const auto& [name, value] : req.headers) {
      if (name == "REMOTE_ADDR" || name == "REMOTE_PORT" || name == "LOCAL_ADDR" || name == "LOCAL_PORT") continue;
      headers.push_back(Json::array({name, value}));
    }
    std::string query;
    if (auto q = req.target.find('?'); q != std::string::npos) query = req.target.substr(q + 1);
    Json record = Json::object();
    record["method"] = req.method;
    record["path"] = req.path;
    record["query"] = query;
    record["headers"] = std::move(headers);
    record["body"] = req.body;

    std::optional<Rule> rule;
    bool authorised = false;
    {
      std::unique_lock lock(mutex_);
      records_.push_back(std::move(record));
      changed_.notify_all();
      for (auto it = rules_.begin(); it != rules_.end(); ++it) {
        if (it->method && *it->method != req.method) continue;
        if (it->prefix ? !req.path.starts_with(it->path) : req.path != it->path) continue;
        rule = *it;
        if (it->times && --*it->times <= 0) rules_.erase(it);
        break;
      }
      if (rule && rule->gather && rule->gather->arrived < rule->gather->wanted) {
        auto gather = rule->gather;
        if (++gather->arrived == gather->wanted) {
          changed_.notify_all();
        } else {
          changed_.wait_for(lock, std::chrono::seconds(20), [&] { return gather->arrived >= gather->wanted; });
        }
      }
      if (rule && !rule->hold.empty()) {
        changed_.wait_for(lock, std::chrono::seconds(20), [&] { return released_.count(rule->hold) > 0; });
      }
      if (rule && rule->bearer) {
        const std::string auth = req.get_header_value("Authorization");
        constexpr std::string_view scheme = "Bearer ";
        authorised = auth.starts_with(scheme) && access_tokens_.count(auth.substr(scheme.size())) > 0;
      }
    }
    if (req.method == "GET" && req.has_header("Content-Length") &&
        req.get_header_value("Content-Length") != "0") {
      // The unread body would otherwise be taken for the next request on this connection.
      res.set_header("Connection", "close");
    }
    if (rule && rule->bearer && !authorised) {
      answer(res, 401, Json{{"detail", "invalid_token"}});
      return;
    }
    if (rule) {
      if (rule->delay_ms > 0) std::this_thread::sleep_for(std::chrono::milliseconds(rule->delay_ms));
      res.status = rule->status;
      for (const auto& [name, value] : rule->headers) res.set_header(name.c_str(), value);
      res.set_content(rule->body, rule->content_type.c_str());
      return;
    }
    serve_default(req, res);
  }

 private:
  static void answer(httplib::Response& res, int status, const Json& body) {
    res.status = status;
    res.set_content(tuq::json_compact(body), "application/json");
  }

  Json issue_tokens() {
    int n = ++issued_;
    std::string access = "qa-access-" + std::to_string(n);
    std::string refresh = "qa-refresh-" + std::to_string(n);
    access_tokens_.insert(access);
    refresh_tokens_.insert(refresh);
    Json out = Json::object();
    out["access_token"] = access;
    out["refresh_token"] = refresh;
    out["expires_in"] = 1800;
    out["new_user"] = false;
    return out;
  }

  void serve_default(const httplib::Request& req, httplib::Response& res) {
    auto ends = [&](const char* suffix) { return req.method == "POST" && req.path.ends_with(suffix); };
    std::lock_guard lock(mutex_);
    if (ends("/auth/password") || ends("/auth/email/verify") || ends("/auth/device")) {
      answer(res, 200, issue_tokens());
      return;
    }
    if (ends("/auth/refresh")) {
      auto body = tuq::json_parse(req.body);
      std::string token;
      if (body && body->is_object() && body->contains("refresh_token") && (*body)["refresh_token"].is_string()) {
        token = (*body)["refresh_token"].get<std::string>();
      }
      if (refresh_tokens_.erase(token) == 0) {
        answer(res, 401, Json{{"detail", "invalid_refresh_token"}});
        return;
      }
      answer(res, 200, issue_tokens());
      return;
    }
    if (ends("/auth/logout")) {
      answer(res, 200, Json::object());
      return;
    }
    answer(res, 404, Json{{"detail", "no_rule"}});
  }

  std::mutex mutex_;
  std::condition_variable changed_;  // a request recorded, a gathering complete, a name released
  std::set<std::string> released_;
  std::vector<Rule> rules_;
  Json records_ = Json::array();
  std::set<std::string> refresh_tokens_;
  std::set<std::string> access_tokens_;
  int issued_ = 0;
};

int usage() {
  std::fprintf(stderr, "usage: qa-backend [--port N] [--port-file FILE]\n");
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  int port = 0;
  std::string port_file;
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    if (arg == "--port" && i + 1 < argc) {
      port = std::atoi(argv[++i]);
    } else if (arg == "--port-file" && i + 1 < argc) {
      port_file = argv[++i];
    } else {
      return usage();
    }
  }

  Backend backend;
  httplib::Server server;
  // Held and kept-alive requests each take a thread; the default pool (one per core) is smaller
  // than the gatherings of the tests.
  server.new_task_queue = [] { return new httplib::ThreadPool(96); };
  server.Post("/__qa/reset", [&](const httplib::Request&, httplib::Response& res) {
    backend.reset();
    res.set_content("{}", "application/json");
  });
  server.Post("/__qa/rules", [&](const httplib::Request& req, httplib::Response& res) {
    auto doc = tuq::json_parse(req.body);
    auto error = doc ? backend.add_rules(*doc) : std::optional<std::string>("not JSON");
    res.status = error ? 400 : 200;
    res.set_content(error ? *error : "{}", "text/plain");
  });
  server.Get("/__qa/requests", [&](const httplib::Request&, httplib::Response& res) {
    Json out = Json::object();
    out["requests"] = backend.requests();
    res.set_content(tuq::json_compact(out), "application/json");
  });
  server.Get("/__qa/wait", [&](const httplib::Request& req, httplib::Response& res) {
    res.status = backend.wait_for(req.get_param_value("path")) ? 200 : 504;
    res.set_content("{}", "application/json");
  });
  server.Post("/__qa/release", [&](const httplib::Request& req, httplib::Response& res) {
    auto doc = tuq::json_parse(req.body);
    if (!doc || !doc->is_object() || !doc->contains("name") || !(*doc)["name"].is_string()) {
      res.status = 400;
      res.set_content("need {\"name\": \"...\"}", "text/plain");
      return;
    }
    backend.release((*doc)["name"].get<std::string>());
    res.set_content("{}", "application/json");
  });
  server.Get("/__qa/health", [](const httplib::Request&, httplib::Response& res) {
    res.set_content("ok", "text/plain");
  });
  auto handler = [&](const httplib::Request& req, httplib::Response& res) { backend.serve(req, res); };
  server.Get(".*", handler);
  server.Post(".*", handler);
  server.Put(".*", handler);
  server.Patch(".*", handler);
  server.Delete(".*", handler);
  server.Options(".*", handler);

  int bound = port == 0 ? server.bind_to_any_port("127.0.0.1") : (server.bind_to_port("127.0.0.1", port) ? port : -1);
  if (bound <= 0) {
    std::fprintf(stderr, "qa-backend: cannot listen on 127.0.0.1:%d\n", port);
    return 1;
  }
  std::printf("listening %d\n", bound);
  std::fflush(stdout);
  if (!port_file.empty()) {
    // Written under another name and renamed, so a reader never sees half a number.
    std::string tmp = port_file + ".tmp";
    {
      std::ofstream out(tmp, std::ios::trunc);
      out << bound;
    }
    std::rename(tmp.c_str(), port_file.c_str());
  }
  return server.listen_after_bind() ? 0 : 1;
}
