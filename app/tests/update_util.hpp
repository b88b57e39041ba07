#pragma once
// Pieces of the update tests: minisign key pairs made with the minisign tool, one local CA for
// the whole test process (trusted through SSL_CERT_FILE), and HTTPS servers on 127.0.0.1 that
// serve a manifest and a package and record what they were asked.
#include <gtest/gtest.h>
#include <httplib.h>
#include <stdlib.h>

#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "test_util.hpp"
#include "tuq/crypto.hpp"
#include "tuq/json.hpp"

namespace tuq::test {

inline void run_shell(const std::filesystem::path& dir, const std::string& command) {
  std::string full = "cd '" + dir.string() + "' && " + command + " </dev/null >/dev/null 2>&1";
  if (std::system(full.c_str()) != 0) throw std::runtime_error("command failed: " + command);
}

// A fresh minisign key pair without a password, in a folder of its own.
class MinisignKeys {
 public:
  MinisignKeys() { run_shell(dir_.path(), "minisign -G -W -p key.pub -s key.sec"); }

  // The whole public key file.
  std::string pub_file() const { return read_text(dir_ / "key.pub"); }
  // Its base64 line.
  std::string pub_line() const {
    std::string text = pub_file();
    size_t nl = text.find('\n');
    std::string line = text.substr(nl + 1);
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.pop_back();
    return line;
  }

  // The text of the signature file for `data`; `legacy` signs the bytes themselves ("Ed")
  // instead of their BLAKE2b-512 hash ("ED").
  std::string sign(const std::string& data, bool legacy = false,
                   const std::string& trusted = "timestamp:1 file:tuq-vpn.deb") const {
    write_text(dir_ / "data", data);
    run_shell(dir_.path(), std::string("minisign -S ") + (legacy ? "-l " : "") +
                               "-s key.sec -m data -x data.minisig -t '" + trusted + "'");
    return read_text(dir_ / "data.minisig");
  }

 private:
  TempDir dir_;
};

// One CA for the process: curl may keep roots it has loaded, so every server of these tests
// carries a leaf of the same CA, for 127.0.0.1 and localhost.
class LocalCa {
 public:
  static const LocalCa& get() {
    static const LocalCa ca;
    return ca;
  }
  std::string cert() const { return (dir_ / "srv.pem").string(); }
  std::string key() const { return (dir_ / "srv.key").string(); }

 private:
  LocalCa() {
    const std::string ec = "-newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes";
    write_text(dir_ / "leaf.ext", "subjectAltName=IP:127.0.0.1,DNS:localhost\nbasicConstraints=CA:FALSE\n");
    run_shell(dir_.path(), "openssl req -x509 " + ec + " -keyout ca.key -out ca.pem -days 2 -subj '/CN=Tuq Update Test CA'");
    run_shell(dir_.path(), "openssl req " + ec + " -keyout srv.key -out srv.csr -subj '/CN=127.0.0.1'");
    run_shell(dir_.path(), "openssl x509 -req -in srv.csr -CA ca.pem -CAkey ca.key -CAcreateserial -out srv.pem "
                           "-days 2 -extfile leaf.ext");
    setenv("SSL_CERT_FILE", (dir_ / "ca.pem").c_str(), 1);
  }
  TempDir dir_;
};

inline const std::string manifest_path = "/download/desktop2/linux-x86_64.json";

// What an update site answers.
struct SiteContent {
  int manifest_status = 200;
  std::string manifest;  // body
  std::string package;
  // "/pkg/tuq-vpn.deb" answers the package; a probe ("Range: bytes=0-0") gets probe_status
  // (206 with the first byte), or no answer at all while hang_probe is set.
  int package_status = 200;
  int probe_status = 206;
  bool hang_probe = false;
  bool chunked = false;  // no Content-Length
  // The manifest answers 302 to this URL instead.
  std::string manifest_location;
  // The package announces this Content-Length and streams zeros until the client goes.
  uint64_t package_claim = 0;
  // The package is this many zeros, sent in chunks without a Content-Length.
  uint64_t package_zeros = 0;
};

struct SeenRequest {
  std::string path;
  std::string range;
};

// An HTTPS update site on 127.0.0.1.
class UpdateSite {
 public:
  UpdateSite() : server_(LocalCa::get().cert().c_str(), LocalCa::get().key().c_str()) {
    server_.Get(manifest_path, [this](const httplib::Request& req, httplib::Response& res) {
      SiteContent c = record(req);
      if (!c.manifest_location.empty()) {
        res.set_redirect(c.manifest_location);
        return;
      }
      res.status = c.manifest_status;
      res.set_content(c.manifest, "application/json");
    });
    server_.Get("/pkg/tuq-vpn.deb", [this](const httplib::Request& req, httplib::Response& res) {
      SiteContent c = record(req);
      if (req.has_header("Range")) {
        if (c.hang_probe) {
          std::unique_lock lock(mutex_);
          released_.wait(lock, [this] { return released_flag_; });
          return;
        }
        res.status = c.probe_status;
        if (res.status == 206) {
          res.set_header("Content-Range", "bytes 0-0/" + std::to_string(c.package.size()));
          res.set_content(c.package.substr(0, 1), "application/octet-stream");
        } else {
          res.set_content("nope", "text/plain");
        }
        return;
      }
      res.status = c.package_status;
      if (c.package_claim) {
        res.set_content_provider(c.package_claim, "application/octet-stream",
                                 [](size_t, size_t length, httplib::DataSink& sink) {
                                   static const std::string zeros(65536, '\0');
                                   return sink.write(zeros.data(), std::min(length, zeros.size()));
                                 });
      } else if (c.package_zeros) {
        const uint64_t total = c.package_zeros;
        res.set_chunked_content_provider("application/octet-stream", [total](size_t offset, httplib::DataSink& sink) {
          static const std::string zeros(16339, '\0');
          if (offset >= total) {
            sink.done();
            return true;
          }
          return sink.write(zeros.data(), static_cast<size_t>(std::min<uint64_t>(zeros.size(), total - offset)));
        });
      } else if (c.chunked) {
        auto body = std::make_shared<std::string>(c.package);
        res.set_chunked_content_provider("application/octet-stream",
                                         [body](size_t offset, httplib::DataSink& sink) {
                                           if (offset >= body->size()) {
                                             sink.done();
                                             return true;
                                           }
                                           size_t n = std::min<size_t>(16384, body->size() - offset);
                                           sink.write(body->data() + offset, n);
                                           return true;
                                         });
      } else {
        res.set_content(c.package, "application/octet-stream");
      }
    });
    server_.set_keep_alive_max_count(1);
    port_ = server_.bind_to_any_port("127.0.0.1");
    if (port_ <= 0) throw std::runtime_error("cannot bind");
    thread_ = serve_in_thread(server_);
  }
  ~UpdateSite() {
    {
      std::lock_guard lock(mutex_);
      released_flag_ = true;
    }
    released_.notify_all();
    server_.stop();
    thread_.join();
  }
  UpdateSite(const UpdateSite&) = delete;
  UpdateSite& operator=(const UpdateSite&) = delete;

  void set(SiteContent content) {
    std::lock_guard lock(mutex_);
    content_ = std::move(content);
  }

  // Host with port, as the update settings take it.
  std::string host() const { return "127.0.0.1:" + std::to_string(port_); }
  std::string package_url(const std::string& host_name = "127.0.0.1") const {
    return "https://" + host_name + ":" + std::to_string(port_) + "/pkg/tuq-vpn.deb";
  }
  std::vector<SeenRequest> seen() {
    std::lock_guard lock(mutex_);
    return seen_;
  }
  // "manifest", "probe", "package" per request, in order.
  std::vector<std::string> kinds() {
    std::vector<std::string> out;
    for (const auto& r : seen()) {
      out.push_back(r.path == manifest_path ? "manifest" : (r.range.empty() ? "package" : "probe"));
    }
    return out;
  }

 private:
  SiteContent record(const httplib::Request& req) {
    std::lock_guard lock(mutex_);
    seen_.push_back({req.path, req.get_header_value("Range")});
    return content_;
  }

  SiteContent content_;
  httplib::SSLServer server_;
  int port_ = 0;
  std::thread thread_;
  std::mutex mutex_;
  std::condition_variable released_;
  bool released_flag_ = false;
  std::vector<SeenRequest> seen_;
};

// {"version", "notes", "pub_date", "platforms": {"linux-x86_64": {"url", "signature"}}}
inline std::string manifest_json(const std::string& version, const std::string& url, const std::string& signature) {
  Json doc = Json::object();
  doc["version"] = version;
  doc["notes"] = "Fixes";
  doc["pub_date"] = "2025-01-02T03:04:05Z";
  Json entry = Json::object();
  entry["url"] = url;
  entry["signature"] = signature;
  doc["platforms"] = Json::object();
  doc["platforms"]["linux-x86_64"] = entry;
  return json_compact(doc);
}

// Bytes that look like nothing in particular, several transfer chunks long.
inline std::string package_bytes(size_t size = 200'000) {
  std::string out;
  out.reserve(size + 32);
  uint64_t n = 0;
  while (out.size() < size) out += sha256_hex(std::to_string(n++));
  out.resize(size);
  return out;
}

// A Debian package of `version`, built by dpkg-deb, whose one file holds `payload` bytes of
// package_bytes(), stored uncompressed so that the package is about that large.
inline std::string deb_package(const std::string& version, size_t payload = 200'000) {
  TempDir dir;
  std::filesystem::create_directories(dir / "root/DEBIAN");
  std::filesystem::create_directories(dir / "root/opt/tuq-test");
  write_text(dir / "root/DEBIAN/control", "Package: tuq-vpn-test\nVersion: " + version +
                                             "\nArchitecture: all\nMaintainer: Test <t@example.invalid>\n"
                                             "Description: test package\n");
  write_text(dir / "root/opt/tuq-test/payload", package_bytes(payload));
  run_shell(dir.path(), "dpkg-deb --root-owner-group -Znone --build root pkg.deb");
  return read_text(dir / "pkg.deb");
}

}  // namespace tuq::test
