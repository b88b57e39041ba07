/*
 * Checks the conversion between GNOME proxy settings and the flat proxy record in both directions,
 * then real reads and writes through GSettings. For the latter the program starts itself again
 * with an operation in the environment; a static initializer in the new process performs it,
 * prints one JSON line and exits before any test starts. The fixture parses that line, and the
 * gsettings tool shows what was really stored. Children of one test share a temporary settings
 * folder, so what one writes the next reads.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "platform/sysproxy_gsettings.hpp"
#include "test_util.hpp"

extern char** environ;

using namespace tuq;
using nlohmann::json;

namespace {

// The sixteen 172 entries are spelled out because a star stands for whole octets, so the /12
// network they cover has no single pattern.
const ProxySettings ours{true, "127.0.0.1", 23808,
                         "localhost;127.*;10.*;172.16.*;172.17.*;172.18.*;172.19.*;172.20.*;"
                         "172.21.*;172.22.*;172.23.*;172.24.*;172.25.*;172.26.*;172.27.*;"
                         "172.28.*;172.29.*;172.30.*;172.31.*;192.168.*;<local>"};

json record_json(const ProxySettings& p) {
  return {{"enable", p.enable}, {"host", p.host}, {"port", p.port}, {"bypass", p.bypass}};
}

ProxySettings record_from(const json& j) {
  return {j.at("enable").get<bool>(), j.at("host").get<std::string>(), j.at("port").get<uint16_t>(),
          j.at("bypass").get<std::string>()};
}

// GSettings reads its environment once per process, so every case runs the switcher in a
// fresh copy of this test program, with the backend and folders the case chose.
int sysproxy_child(std::string_view op) {
  json out;
  if (op == "get") {
    auto r = get_system_proxy();
    if (r.index() == 0)
      out["ok"] = record_json(std::get<0>(r));
    else
      out["error"] = std::get<1>(r);
  } else if (op == "set") {
    auto err = set_system_proxy(record_from(json::parse(std::getenv("TUQ_SYSPROXY_RECORD"))));
    if (err)
      out["error"] = *err;
    else
      out["ok"] = true;
  } else {
    return 2;
  }
  std::string text = out.dump() + "\n";
  // Writes straight to descriptor 1, since the caller leaves through std::_Exit, which need not
  // flush any stream. An error from the switcher still exits with 0, because it travels in the
  // JSON; 2 and 3 mark an unknown operation and a failed write.
  if (::write(1, text.data(), text.size()) < 0) return 3;
  return 0;
}

// Runs during static initialization, ahead of main and GoogleTest. In an ordinary run the variable
// is unset and the tests go on; in a child the process ends here, without destructors or exit
// handlers.
const bool sysproxy_child_ran = [] {
  const char* op = std::getenv("TUQ_SYSPROXY_CHILD");
  if (!op) return false;
  std::_Exit(sysproxy_child(op));
}();

// A status of -1 means the program did not start or was ended by a signal.
struct ChildResult {
  int status = -1;
  std::string out;
};

using EnvOverrides = std::map<std::string, std::string>;

ChildResult run(const std::vector<std::string>& argv, const EnvOverrides& overrides,
                const std::filesystem::path& stderr_file) {
  std::vector<std::string> env_text;
  for (char** e = environ; *e; ++e) {
    std::string entry = *e;
    // Leaves out inherited entries that an override replaces, so a name does not appear twice with
    // the old value in front.
    if (!overrides.count(entry.substr(0, entry.find('=')))) env_text.push_back(entry);
  }
  for (const auto& [k, v] : overrides) env_text.push_back(k + "=" + v);
  std::vector<char*> envp, args;
  // Pointers are taken once env_text is complete, as a later push_back could move the strings and
  // leave them dangling.
  for (auto& e : env_text) envp.push_back(e.data());
  envp.push_back(nullptr);
  std::vector<std::string> argv_copy = argv;
  for (auto& a : argv_copy) args.push_back(a.data());
  args.push_back(nullptr);

  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return {};
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, fds[1], 1);
  posix_spawn_file_actions_addopen(&fa, 2, stderr_file.c_str(), O_WRONLY | O_CREAT | O_APPEND,
                                   0644);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  pid_t pid = -1;
  int rc = posix_spawnp(&pid, args[0], &fa, nullptr, args.data(), envp.data());
  // The parent's write end has to close before reading starts, or read would wait for an end of
  // file that can't come.
  posix_spawn_file_actions_destroy(&fa);
  ::close(fds[1]);
  ChildResult r;
  if (rc == 0) {
    // Output is drained before waitpid: waiting first could hang both processes once the child had
    // filled the pipe.
    char buf[4096];
    ssize_t n;
    while ((n = ::read(fds[0], buf, sizeof buf)) > 0) r.out.append(buf, static_cast<size_t>(n));
    int status = 0;
    ::waitpid(pid, &status, 0);
    r.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }
  ::close(fds[0]);
  return r;
}

class SysproxyGSettings : public ::testing::Test {
 protected:
  // The keyfile backend keeps its settings under XDG_CONFIG_HOME, so the cases work on the
  // temporary folder and leave the desktop's own proxy alone. The map takes effect in processes
  // started through run, not in this one.
  void SetUp() override {
    std::filesystem::create_directories(tmp / "config");
    env["GSETTINGS_BACKEND"] = "keyfile";
    env["XDG_CONFIG_HOME"] = (tmp / "config").string();
  }

  // Works on a copy of env, so the operation and the record don't leak into later gsettings calls.
  // Broken output gives a discarded value instead of an exception, and get_ok then falls back to a
  // default record.
  json child(const std::string& op, const ProxySettings* record = nullptr) {
    EnvOverrides e = env;
    e["TUQ_SYSPROXY_CHILD"] = op;
    if (record) e["TUQ_SYSPROXY_RECORD"] = record_json(*record).dump();
    ChildResult r = run({"/proc/self/exe"}, e, tmp / "stderr.txt");
    EXPECT_EQ(r.status, 0) << tuq::test::read_text(tmp / "stderr.txt");
    auto parsed = json::parse(r.out, nullptr, false);
    EXPECT_FALSE(parsed.is_discarded()) << r.out;
    return parsed;
  }

  ProxySettings get_ok() {
    json j = child("get");
    EXPECT_TRUE(j.contains("ok")) << j.dump();
    return j.contains("ok") ? record_from(j["ok"]) : ProxySettings{};
  }

  void set_ok(const ProxySettings& p) {
    json j = child("set", &p);
    EXPECT_EQ(j, json({{"ok", true}}));
  }

  // The real command-line tool on the same backend: an independent view of what was written.
  std::string gsettings(std::vector<std::string> args) {
    args.insert(args.begin(), "gsettings");
    ChildResult r = run(args, env, tmp / "stderr.txt");
    EXPECT_EQ(r.status, 0) << tuq::test::read_text(tmp / "stderr.txt");
    return r.out;
  }
  std::string all_keys() { return gsettings({"list-recursively", "org.gnome.system.proxy"}); }

  tuq::test::TempDir tmp;
  EnvOverrides env;
};

}  // namespace

// --- the mapping ----------------------------------------------------------------------------

struct FromGnomeCase {
  const char* name;
  GnomeProxy gnome;
  ProxySettings expected;
};

// Three equal servers fill host and port; otherwise host becomes a list by scheme with port 0,
// where empty servers are left out and an IPv6 host gets brackets. A host containing = takes the
// list form even when all three agree, since a=b alone would look like a list entry.
TEST(SysproxyMapping, GnomeToRecord) {
  const FromGnomeCase cases[] = {
      {"defaults",
       {"none", {}, {}, {}, {"localhost", "127.0.0.0/8", "::1"}},
       {false, "", 0, "localhost;127.*;::1"}},
      {"one server for all",
       {"manual", {"10.0.0.5", 3128}, {"10.0.0.5", 3128}, {"10.0.0.5", 3128}, {"intranet"}},
       {true, "10.0.0.5", 3128, "intranet"}},
      {"auto reads as off",
       {"auto", {"10.0.0.5", 3128}, {"10.0.0.5", 3128}, {"10.0.0.5", 3128}, {}},
       {false, "10.0.0.5", 3128, ""}},
      {"ipv6 server",
       {"manual", {"::1", 8080}, {"::1", 8080}, {"::1", 8080}, {}},
       {true, "::1", 8080, ""}},
      {"children differ",
       {"manual", {"proxy.lan", 3128}, {}, {"::1", 1080}, {}},
       {true, "http=proxy.lan:3128;socks=[::1]:1080", 0, ""}},
      {"same host, other port",
       {"manual", {"a", 1}, {"a", 1}, {"a", 2}, {}},
       {true, "http=a:1;https=a:1;socks=a:2", 0, ""}},
      {"host with =",
       {"manual", {"a=b", 1}, {"a=b", 1}, {"a=b", 1}, {}},
       {true, "http=a=b:1;https=a=b:1;socks=a=b:1", 0, ""}},
      {"bypass networks",
       {"none",
        {},
        {},
        {},
        {"10.0.0.0/8", "172.16.0.0/12", "10.1.0.0/8", "192.168.1.0/24", "010.0.0.0/8", "",
         "*.local", "<local>", "172.16.0.0/16"}},
       {false, "", 0,
        "10.*;172.16.0.0/12;10.1.0.0/8;192.168.1.*;010.0.0.0/8;*.local;<local>;172.16.*"}},
  };
  for (const auto& c : cases) {
    auto got = proxy_from_gnome(c.gnome);
    ASSERT_EQ(got.index(), 0u) << c.name;
    EXPECT_EQ(std::get<0>(got), c.expected) << c.name;
  }
  // A semicolon separates entries in the record, so a host containing one can't be represented.
  GnomeProxy bad{"manual", {"a;b", 1}, {}, {}, {}};
  EXPECT_EQ(proxy_from_gnome(bad).index(), 1u);
}

TEST(SysproxyMapping, RecordToGnome) {
  auto mapped = gnome_from_proxy(ours);
  ASSERT_EQ(mapped.index(), 0u);
  const GnomeProxy& g = std::get<0>(mapped);
  EXPECT_EQ(g.mode, "manual");
  EXPECT_EQ(g.http, (GnomeProxyServer{"127.0.0.1", 23808}));
  EXPECT_EQ(g.https, g.http);
  EXPECT_EQ(g.socks, g.http);
  std::vector<std::string> expected = {"localhost", "127.0.0.0/8", "10.0.0.0/8"};
  for (int n = 16; n <= 31; ++n) expected.push_back("172." + std::to_string(n) + ".0.0/16");
  expected.push_back("192.168.0.0/16");
  expected.push_back("<local>");
  EXPECT_EQ(g.ignore_hosts, expected);

  EXPECT_EQ(std::get<0>(gnome_from_proxy({false, "", 0, ""})),
            (GnomeProxy{"none", {}, {}, {}, {}}));
  EXPECT_EQ(std::get<0>(gnome_from_proxy({true, "http=proxy.lan:3128; socks=[::1]:1080", 0, ""})),
            (GnomeProxy{"manual", {"proxy.lan", 3128}, {}, {"::1", 1080}, {}}));
  EXPECT_EQ(bypass_to_ignore_hosts(" a ; ;b;1.2.3.*;256.*;1.2.3.4.*;*"),
            (std::vector<std::string>{"a", "b", "1.2.3.0/24", "256.*", "1.2.3.4.*", "*"}));

  // Refused in turn: an unknown scheme, a missing port, a port above 65535, a scheme given twice,
  // an empty host, a negative port and an empty scheme.
  for (const char* host :
       {"ftp=a:1", "http=a", "http=a:99999", "http=a:1;http=b:2", "http=:1", "http=a:-1", "=a:1"})
    EXPECT_EQ(gnome_from_proxy({true, host, 0, ""}).index(), 1u) << host;
}

TEST(SysproxyMapping, GnomeSettingsSurviveTheRecord) {
  // Hosts with stray brackets, colons or = show that the list form can be read back without
  // ambiguity. The last case has port 0 with a plain host, which must not be taken for a list
  // although lists carry port 0 too. Mode auto can't take part: the record holds an on/off flag,
  // and auto reads as off.
  const GnomeProxy cases[] = {
      {"none", {}, {}, {}, {"localhost", "127.0.0.0/8", "::1"}},
      {"manual", {"10.0.0.5", 3128}, {"10.0.0.5", 3128}, {"10.0.0.5", 3128}, {"intranet"}},
      {"manual", {"proxy.lan", 3128}, {}, {"::1", 1080}, {}},
      {"none", {}, {"[odd", 1}, {"a:b]", 2}, {}},
      {"manual", {"a=b", 1}, {"a=b", 1}, {"a=b", 1}, {"192.168.0.0/16", "fe80::/10"}},
      {"none", {"h", 0}, {"h", 0}, {"h", 0}, {}},
  };
  for (const auto& g : cases) {
    auto record = proxy_from_gnome(g);
    ASSERT_EQ(record.index(), 0u);
    auto back = gnome_from_proxy(std::get<0>(record));
    ASSERT_EQ(back.index(), 0u) << std::get<0>(record).host;
    EXPECT_EQ(std::get<0>(back), g) << std::get<0>(record).host;
  }
}

// --- the real GSettings ---------------------------------------------------------------------

TEST_F(SysproxyGSettings, SetsOursAndPutsTheUsersProxyBackExactly) {
  gsettings({"set", "org.gnome.system.proxy", "mode", "manual"});
  for (const char* child : {"http", "https", "socks"}) {
    gsettings({"set", std::string("org.gnome.system.proxy.") + child, "host", "10.0.0.5"});
    gsettings({"set", std::string("org.gnome.system.proxy.") + child, "port", "3128"});
  }
  gsettings({"set", "org.gnome.system.proxy", "ignore-hosts", "['intranet', '10.0.0.0/8']"});
  const std::string before = all_keys();

  ProxySettings users = get_ok();
  EXPECT_EQ(users, (ProxySettings{true, "10.0.0.5", 3128, "intranet;10.*"}));

  set_ok(ours);
  EXPECT_EQ(gsettings({"get", "org.gnome.system.proxy", "mode"}), "'manual'\n");
  for (const char* child : {"http", "https", "socks"}) {
    EXPECT_EQ(gsettings({"get", std::string("org.gnome.system.proxy.") + child, "host"}),
              "'127.0.0.1'\n");
    EXPECT_EQ(gsettings({"get", std::string("org.gnome.system.proxy.") + child, "port"}),
              "23808\n");
  }
  EXPECT_EQ(gsettings({"get", "org.gnome.system.proxy", "ignore-hosts"}),
            "['localhost', '127.0.0.0/8', '10.0.0.0/8', '172.16.0.0/16', '172.17.0.0/16', "
            "'172.18.0.0/16', '172.19.0.0/16', '172.20.0.0/16', '172.21.0.0/16', "
            "'172.22.0.0/16', '172.23.0.0/16', '172.24.0.0/16', '172.25.0.0/16', "
            "'172.26.0.0/16', '172.27.0.0/16', '172.28.0.0/16', '172.29.0.0/16', "
            "'172.30.0.0/16', '172.31.0.0/16', '192.168.0.0/16', '<local>']\n");
  EXPECT_EQ(get_ok(), ours);

  set_ok(users);
  EXPECT_EQ(all_keys(), before);
}

TEST_F(SysproxyGSettings, UntouchedDefaultsSurviveARoundTrip) {
  const std::string before = all_keys();
  ProxySettings p = get_ok();
  EXPECT_EQ(p, (ProxySettings{false, "", 0, "localhost;127.*;::1"}));
  // Writing ours first replaces the default values, so the second write has to clear host and port
  // and bring back the default ignore list.
  set_ok(ours);
  set_ok(p);
  EXPECT_EQ(all_keys(), before);

  set_ok({false, "", 0, ""});
  EXPECT_EQ(gsettings({"get", "org.gnome.system.proxy", "mode"}), "'none'\n");
  EXPECT_EQ(gsettings({"get", "org.gnome.system.proxy", "ignore-hosts"}), "@as []\n");
  EXPECT_EQ(gsettings({"get", "org.gnome.system.proxy.http", "host"}), "''\n");
}

TEST_F(SysproxyGSettings, MissingSchemaIsAnError) {
  std::filesystem::create_directories(tmp / "empty");
  // GLib looks for schemas in each of these places, so all three point at the empty folder, or an
  // installed schema would be found. Creating a GSettings object for a missing schema aborts the
  // process, so the status check in child also shows that the schema is looked up first.
  env["XDG_DATA_DIRS"] = (tmp / "empty").string();
  env["XDG_DATA_HOME"] = (tmp / "empty").string();
  env["GSETTINGS_SCHEMA_DIR"] = (tmp / "empty").string();
  json expected = {{"error", "GSettings schema org.gnome.system.proxy is not installed"}};
  EXPECT_EQ(child("get"), expected);
  EXPECT_EQ(child("set", &ours), expected);
}

TEST_F(SysproxyGSettings, SettingsThatCannotBeWrittenAreAnError) {
  env["GSETTINGS_BACKEND"] = "null";  // every key read-only
  EXPECT_EQ(child("set", &ours), json({{"error", "org.gnome.system.proxy mode is not writable"}}));

  env["GSETTINGS_BACKEND"] = "memory";  // would never reach the desktop
  // Both directions are refused: values held in memory vanish with the process, so a record read
  // here would not be the desktop's and a written one would be lost.
  json expected = {{"error", "GSettings keeps settings in memory only (no settings backend)"}};
  EXPECT_EQ(child("get"), expected);
  EXPECT_EQ(child("set", &ours), expected);
}
