// The client side of the all-traffic mode: the launch record, and start_tun_helper against
// scripted stand-in helpers (bash with /dev/tcp) that say exactly what each case needs.
#include <grp.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <boost/asio/use_future.hpp>
#include <chrono>
#include <cstdlib>
#include <future>
#include <regex>
#include <sstream>

#include "helper.hpp"
#include "one_pass.hpp"
#include "tun_util.hpp"
#include "tuq/base64.hpp"

using namespace tuq;
using namespace tuq::test;
namespace fs = std::filesystem;

namespace {

// A failed decode gives "?", which is no valid record, so a bad encoding shows up as a failed
// comparison and not as an exception.
std::string decoded(const std::string& encoded) { return b64_decode(encoded, B64Alphabet::UrlSafe).value_or("?"); }

// The parse result is dereferenced without a check, so config_json must be valid JSON. The id and
// name are fixed; a case differs only in its config.
Server server_with(const std::string& config_json) {
  Server s;
  s.id = "aaaaaaaaaaaa";
  s.name = "Alpha";
  s.config = *json_parse(config_json);
  return s;
}

}  // namespace

// ---- the launch record ----

TEST(TunParams, EncodedAsCompactJsonInUrlSafeBase64) {
  // Params is filled by position throughout these tests: port, programs that bypass the tunnel,
  // host names, strict.
  Params p{23808, {"Telegram.exe"}, {"vpn.example.com"}, true};
  const std::string encoded = encode_helper_params(p);
  EXPECT_EQ(decoded(encoded),
            R"({"mixed_port":23808,"bypass":["Telegram.exe"],"domains":["vpn.example.com"],"strict":true})");
  EXPECT_EQ(params_from_json(decoded(encoded)), p);

  // These entries give "+" and "/" in the standard alphabet and a length that would need "=".
  Params odd{1024, {">>>", "a>>>"}, {"???", "b??"}, false};
  const std::string text = json_compact(params_to_value(odd));
  const std::string standard = b64_encode(text, B64Alphabet::Standard, true);
  // Guards the input itself. Without one of these characters in the standard form, the two
  // alphabets would give the same text and the checks below would prove nothing.
  ASSERT_NE(standard.find_first_of("+/="), std::string::npos);
  const std::string safe = encode_helper_params(odd);
  // "=" is missing from this list too, so padding is refused along with "+" and "/".
  EXPECT_EQ(safe.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_"),
            std::string::npos);
  EXPECT_EQ(decoded(safe), text);
  EXPECT_EQ(decode_helper_params(safe), odd);
}

// The reader checks form only: all four fields present once, the right types, a port that fits 16
// bits, and nothing but white space after the value. In the unknown-key case the skipped object
// holds "mixed_port" and "strict" with wrong types, which shows that names inside a skipped value
// are not taken for the record's own.
TEST(TunParams, JsonReader) {
  const Params p{2000, {"a.exe"}, {"x.example"}, true};
  struct Case {
    const char* name;
    std::string json;
    // Empty means that the reader must refuse the text.
    std::optional<Params> want;
  } cases[] = {
      {"object", R"({"mixed_port":2000,"bypass":["a.exe"],"domains":["x.example"],"strict":true})", p},
      {"other key order", R"({"strict":true,"domains":["x.example"],"bypass":["a.exe"],"mixed_port":2000})", p},
      {"unknown key skipped", R"({"mixed_port":2000,"bypass":["a.exe"],"extra":{"mixed_port":"x","strict":1},"domains":["x.example"],"strict":true})", p},
      {"array form", R"([2000,["a.exe"],["x.example"],true])", p},
      {"white space around", " \n{\"mixed_port\":2000,\"bypass\":[\"a.exe\"],\"domains\":[\"x.example\"],\"strict\":true}\t ", p},
      {"missing strict", R"({"mixed_port":2000,"bypass":["a.exe"],"domains":["x.example"]})", std::nullopt},
      {"key twice", R"({"mixed_port":2000,"bypass":["a.exe"],"domains":["x.example"],"strict":true,"strict":true})", std::nullopt},
      {"array of three", R"([2000,["a.exe"],["x.example"]])", std::nullopt},
      {"array of five", R"([2000,["a.exe"],["x.example"],true,1])", std::nullopt},
      {"port as text", R"({"mixed_port":"2000","bypass":[],"domains":[],"strict":true})", std::nullopt},
      {"port too big", R"({"mixed_port":65536,"bypass":[],"domains":[],"strict":true})", std::nullopt},
      {"port negative", R"({"mixed_port":-1,"bypass":[],"domains":[],"strict":true})", std::nullopt},
      {"number in list", R"({"mixed_port":2000,"bypass":[1],"domains":[],"strict":true})", std::nullopt},
      {"strict as number", R"({"mixed_port":2000,"bypass":[],"domains":[],"strict":1})", std::nullopt},
      {"null list", R"({"mixed_port":2000,"bypass":null,"domains":[],"strict":true})", std::nullopt},
      {"text after", R"({"mixed_port":2000,"bypass":[],"domains":[],"strict":true} x)", std::nullopt},
      {"NUL and text after", std::string(R"({"mixed_port":2000,"bypass":[],"domains":[],"strict":true})") + '\0' + "x", std::nullopt},
      {"NUL after", std::string(R"({"mixed_port":2000,"bypass":[],"domains":[],"strict":true})") + '\0', std::nullopt},
      {"NUL in a text", std::string(R"({"mixed_port":2000,"bypass":["a)") + '\0' + R"("],"domains":[],"strict":true})", std::nullopt},
      {"not json", "mixed_port=2000", std::nullopt},
      {"a string", R"("x")", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(params_from_json(c.json), c.want) << c.name;
  // Port 0 passes here although the helper's limit is 1024: the lower bound belongs to
  // helper_params_problem, not to this reader.
  EXPECT_EQ(params_from_json(R"({"mixed_port":0,"bypass":[],"domains":[],"strict":false})"), (Params{0, {}, {}, false}));
}

// Top-level keys were looked for one by one through the library's callback parser, which
// took the square of their number; the limit only catches that.
TEST(TunParams, ARecordWithVeryManyKeysIsReadInOnePass) {
  std::string many = R"({"mixed_port":2000,"bypass":["a.exe"],"domains":["x.example"],"strict":true)";
  for (int i = 0; i < 200000; ++i) many += ",\"k" + std::to_string(i) + "\":" + std::to_string(i);
  struct Case {
    std::string text;
    std::optional<Params> want;
  } cases[] = {
      {many + "}", Params{2000, {"a.exe"}, {"x.example"}, true}},
      {many + R"(,"k5":0})", std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(test::in_one_pass("params_from_json of 200,000 keys", [&c] { return params_from_json(c.text); }), c.want);
  }
}

TEST(TunParams, BuiltFromTheSettingsAndTheServer) {
  // Two of the three proxies share edge.example.net on different ports, one is given as an IP
  // address, and the freedom outbound has no server at all. Only the one host name may come out,
  // once.
  const Server server = server_with(R"({"outbounds":[
      {"tag":"proxy","protocol":"vless","settings":{"vnext":[{"address":"edge.example.net","port":443}]}},
      {"tag":"second","protocol":"trojan","settings":{"servers":[{"address":"198.51.100.4","port":443}]}},
      {"tag":"third","protocol":"trojan","settings":{"servers":[{"address":"edge.example.net","port":8443}]}},
      {"tag":"direct","protocol":"freedom"}]})");
  // The list mixes Windows and Unix paths, an empty entry, two paths ending in the same name, a
  // name with a double quote, and a name of 128 characters.
  const std::vector<std::string> split_apps{
      "C:\\Program Files\\Telegram\\Telegram.exe", "/usr/bin/firefox", "", "dup.exe",
      "D:\\other\\dup.exe", "bad\"name.exe", std::string(128, 'n')};
  const Params p = helper_params(31000, server, split_apps, true);
  EXPECT_EQ(p.mixed_port, 31000);
  // Each path is cut down to what follows its last slash or backslash. The empty entry, the quoted
  // name and the 128-character name are dropped without an error, while order is kept and dup.exe
  // stays twice: programs are not merged the way host names are.
  EXPECT_EQ(p.bypass, (std::vector<std::string>{"Telegram.exe", "firefox", "dup.exe", "dup.exe"}));
  EXPECT_EQ(p.domains, std::vector<std::string>{"edge.example.net"});
  EXPECT_TRUE(p.strict);
}

TEST(TunParams, TheClientNeverSendsARecordTheHelperRefuses) {
  // Makes distinct entries: names(256) runs from "h0.example" to "h255.example", exactly at the
  // limit, and names(257) is one over it.
  auto names = [](size_t count, const std::string& prefix = "h") {
    std::vector<std::string> out;
    for (size_t i = 0; i < count; ++i) out.push_back(prefix + std::to_string(i) + ".example");
    return out;
  };
  struct Case {
    const char* name;
    Params params;
    // Empty when the record is allowed, otherwise the exact message. The cases sit on both sides
    // of the limits: 256 and 257 entries, 255 and 256 bytes, ports 1024 and 1023.
    std::optional<std::string> problem;
  } cases[] = {
      {"within every limit", {1024, names(256), names(256), true}, std::nullopt},
      {"longest entry", {65535, {std::string(255, 'a')}, {std::string(255, 'b')}, false}, std::nullopt},
      {"port below 1024", {1023, {}, {}, false}, "tun_params: the local port 1023 is below 1024"},
      {"257 host names", {2000, {}, names(257), false},
       "tun_params: more than 256 host names reached outside the tunnel (257)"},
      {"257 programs", {2000, names(257), {}, false},
       "tun_params: more than 256 programs that bypass the tunnel (257)"},
      {"long host name", {2000, {}, {std::string(256, 'a')}, false},
       "tun_params: one of the host names reached outside the tunnel is longer than 255 bytes"},
      {"carriage return in a program", {2000, {"a\rb"}, {}, false},
       "tun_params: one of the programs that bypass the tunnel holds a line feed, carriage return, double quote, "
       "backslash or slash"},
      {"slash in a host name", {2000, {}, {"a/b"}, false},
       "tun_params: one of the host names reached outside the tunnel holds a line feed, carriage return, double "
       "quote, backslash or slash"},
      {"quote in a host name", {2000, {}, {"a\"b"}, false},
       "tun_params: one of the host names reached outside the tunnel holds a line feed, carriage return, double "
       "quote, backslash or slash"},
  };
  for (const auto& c : cases) {
    // Both ends are checked with the same record: the client's verdict first, then whether the
    // encoded form survives decoding. If a limit is changed on one side only, the second check
    // fails for the case at that limit.
    EXPECT_EQ(helper_params_problem(c.params), c.problem) << c.name;
    // The helper takes exactly what the client lets through.
    EXPECT_EQ(decode_helper_params(encode_helper_params(c.params)).has_value(), !c.problem) << c.name;
  }
}

TEST(TunParams, HostNamesOfManyEndpointsAreSentOnce) {
  Json config = *json_parse(R"({"outbounds":[]})");
  add_proxy_outbounds(config, 600, 200, "edge");
  Server server;
  server.config = config;
  const Params p = helper_params(31000, server, {}, false);
  // The 600 outbounds come down to 200 names. Sent once per outbound they would pass the limit of
  // 256, and helper_params_problem would refuse the record.
  EXPECT_EQ(p.domains.size(), 200u);
  EXPECT_EQ(p.domains.front(), "edge0.example");
  EXPECT_EQ(p.domains.back(), "edge199.example");
  EXPECT_EQ(helper_params_problem(p), std::nullopt);
}

TEST(TunParams, TokensAreFreshAndAlways32LowercaseHexDigits) {
  // regex_match must cover the whole string, so this also fixes the length at exactly 32.
  const std::regex hex("[0-9a-f]{32}");
  std::string previous;
  for (int i = 0; i < 64; ++i) {
    const std::string token = new_tun_token();
    EXPECT_TRUE(std::regex_match(token, hex)) << token;
    // Each token is compared with the one just before it; the first is compared with an empty
    // string and so passes.
    EXPECT_NE(token, previous);
    previous = token;
  }
}

// ---- starting a helper ----

class TunStartTest : public ::testing::Test {
 public:
  // Gives every case a core, a selected server and tunnel settings, so that a start fails only for
  // the reason a test introduces. The kill switch set here reaches the launch record as strict =
  // true, and the split app as "telegram"; ASessionLogsLaterLinesAndIsStoppedWithStop relies on
  // both.
  void SetUp() override {
    install_fake_sing_box(cores);
    state = load_app_state(data, cores, {});
    state->servers.set({server_with(test_server_config("Alpha").dump())});
    state->persist.with([](Persist& p) {
      p.settings.mode = Mode::Tun;
      p.settings.split_apps = {"/opt/app/telegram"};
      p.settings.kill_switch = true;
    });
    app = AppHandle{state, shell, rt.executor()};
  }

  // A stand-in helper: bash with its arguments "--tun-helper", port, token, params.
  fs::path script(const std::string& name, const std::string& body) {
    // A fresh file each time: bash reads a script as it goes, so one still running must not
    // see it change.
    fs::create_directories(dir / "bin");
    // The counter keeps names apart even when a test asks for "quits.sh" several times:
    // 1-quits.sh, 2-quits.sh and so on.
    const fs::path path = dir / "bin" / (std::to_string(++scripts) + "-" + name);
    write_text(path, "#!/bin/bash\n" + body + "\n");
    // The file is started as a program, so it needs the execute permission.
    fs::permissions(path, fs::perms::owner_all);
    return path;
  }

  // Connects, then says `lines` (printf format; %s is the token) and waits for the client to
  // hang up, or hangs up itself.
  // Reads the token from standard input, connects, then says `lines` (printf format; %s is the
  // token) and waits for the client to hang up; with `then_hang_up` it ends its sending side
  // first. Like the real helper it keeps its end open until then, so the client can tell who
  // holds it.
  fs::path saying(const std::string& lines, bool then_hang_up = false) {
    // The arguments are $1 the flag, $2 the port, $3 "-" and $4 the record. The lines stand inside
    // single quotes, so they must hold no single quote themselves, and a "\\n" in the C++ source
    // reaches printf as \n. A format without %s simply ignores the token.
    return script("helper.sh", "read -r token\nprintf '" + lines + "' \"$token\" | " +
                                   sender(then_hang_up) + " \"$2\"\n");
  }

  // A command that sends its standard input to 127.0.0.1 at the port given to it and waits
  // for the other side to hang up.
  static std::string sender(bool hang_up) {
    // The program is wrapped in single quotes for the shell, so its Python text may use double
    // quotes only. SHUT_WR ends just the sending direction: the client sees the end of the data,
    // but the socket stays open until recv returns nothing.
    return std::string("python3 -c '\n"
                       "import socket, sys\n"
                       "s = socket.create_connection((\"127.0.0.1\", int(sys.argv[1])))\n"
                       "s.sendall(sys.stdin.buffer.read())\n") +
           (hang_up ? "s.shutdown(socket.SHUT_WR)\n" : "") +
           "while s.recv(4096): pass\n'";
  }

  // Answering true for is_admin makes the client start the helper itself instead of going through
  // the elevator. The limits keep their defaults; tests that need a wait to run out shorten them
  // on the returned value.
  TunLaunch direct(const fs::path& helper_exe) {
    TunLaunch launch;
    launch.helper_exe = helper_exe;
    launch.is_admin = [] { return true; };
    return launch;
  }

  // Blocks until the start has ended either way. 23808 is the local port that goes into the launch
  // record, not the port the helper connects to.
  TunStart start(const TunLaunch& launch) { return run_task(rt, start_tun_helper(app, 23808, launch)); }

  // Turns either outcome into text, so that tables can expect "(session)" for a successful start.
  // The session itself stays in the result.
  static std::string error_of(const TunStart& result) {
    if (auto* e = std::get_if<std::string>(&result)) return *e;
    return "(session)";
  }

  std::string log() const { return read_text(data / "app.log"); }
  bool logged(const std::string& text) const { return log().find(text) != std::string::npos; }

  // The order of these members matters. data and cores are built from dir, and destruction runs
  // backwards: app and state go before the runtime, and the folder goes last.
  TempDir dir;
  fs::path data = dir / "data";
  fs::path cores = dir / "cores";
  Runtime rt{2};
  std::shared_ptr<AppState> state;
  std::shared_ptr<RecordingShell> shell = std::make_shared<RecordingShell>();
  AppHandle app;
  int scripts = 0;
};

TEST_F(TunStartTest, HelperLinesBeforeReady) {
  struct Case {
    const char* name;
    std::string lines;
    std::string error;
    bool hang_up = false;
  } cases[] = {
      {"wrong token", "hello 00000000000000000000000000000000\\n", "tun_handshake"},
      {"trailing blank", "hello %s \\n", "tun_handshake"},
      {"capital letters", "HELLO %s\\n", "tun_handshake"},
      {"not UTF-8", "hello %s\\xff\\n", "tun_handshake"},
      {"something else first", "ready\\nhello %s\\n", "tun_handshake"},
      {"hello, then the end", "hello %s\\n", "tun_timeout", true},
      {"a note, then the end", "hello %s\\nnote x\\n", "tun_timeout", true},
      {"ready without a line feed at the end", "hello %s\\nready", "(session)", true},
      {"a line that is not UTF-8", "hello %s\\n\\xff\\n", "tun_failed: the helper sent a line that is not valid UTF-8"},
      {"a NUL in ready", "hello %s\\nready\\0junk\\n", "tun_failed: the helper sent a line with a control character"},
      {"a NUL in the error code", "hello %s\\nerror tun\\0_x: boom\\n",
       "tun_failed: the helper sent a line with a control character"},
      {"an escape in a note", "hello %s\\nnote \\033[2Jgone\\nready\\n",
       "tun_failed: the helper sent a line with a control character"},
      {"a C1 control", "hello %s\\nnote \\xc2\\x9b2J\\nready\\n",
       "tun_failed: the helper sent a line with a control character"},
      {"a tab is text", "hello %s\\nnote a\\tb\\nerror workdir\\n", "workdir"},
      {"helper's error with detail", "hello %s\\nerror tun_exited: code=Some(1) boom | x\\n", "tun_exited"},
      {"helper's error, blanks around", "hello %s\\nerror  workdir \\n", "workdir"},
      {"helper's start error", "hello %s\\nnote retry after: tun_timeout\\nerror tun_start: No such file\\n", "tun_start"},
      {"no cores on the helper's side", "hello %s\\nerror core_missing\\n", "core_missing"},
      {"error with nothing after it", "hello %s\\nerror \\n", "tun_failed: the helper reported an error without a code"},
      {"error with only a detail", "hello %s\\nerror  : gone\\n", "tun_failed: the helper reported an error without a code"},
      {"error without a blank", "hello %s\\nerror\\n", "tun_failed"},
      {"note without a blank", "hello %s\\nnote\\n", "tun_failed"},
      {"ready with a blank", "hello %s\\nready \\n", "tun_failed"},
      {"anything else", "hello %s\\nbogus\\n", "tun_failed"},
  };
  for (const auto& c : cases) {
    fs::remove(data / "app.log");
    TunStart result = start(direct(saying(c.lines, c.hang_up)));
    EXPECT_EQ(error_of(result), c.error) << c.name;
    EXPECT_EQ(log().find("hello "), std::string::npos) << c.name;
    // Nothing raw reaches the log: no NUL, no escape.
    EXPECT_EQ(log().find_first_of(std::string("\0\x1b\x9b", 3)), std::string::npos) << c.name;
  }
  // More than a line can be, with no line feed in sight.
  const fs::path endless = script("helper.sh",
      "read -r token\n{ printf 'hello %s\\n' \"$token\"; head -c 1100000 /dev/zero | tr '\\0' a; } | " +
      sender(false) + " \"$2\" 2>/dev/null\n");
  EXPECT_EQ(error_of(start(direct(endless))), "tun_failed: the helper sent a line longer than 1 MiB");
}

TEST_F(TunStartTest, EveryLineButHelloAndReadyIsLoggedAndCrLfIsAccepted) {
  // Only the hello ends in CR LF here. The returned error loses its detail "gone", which is then
  // found only in the log.
  TunStart result = start(direct(saying("hello %s\\r\\nnote retry after: tun_timeout\\nerror workdir: gone\\n")));
  EXPECT_EQ(error_of(result), "workdir");
  EXPECT_TRUE(logged("tun helper: note retry after: tun_timeout\n"));
  EXPECT_TRUE(logged("tun helper: error workdir: gone\n"));
}

TEST_F(TunStartTest, ASessionLogsLaterLinesAndIsStoppedWithStop) {
  const fs::path args_file = dir / "args.txt";
  const fs::path stop_file = dir / "stop.txt";
  const fs::path cmdline_file = dir / "cmdline";
  const fs::path token_file = dir / "token.txt";
  // The arguments, the command line and the token are written before the script connects, so those
  // files are complete once a session exists. stop_file is written only after a line has come back
  // from the client, and "bye stop" follows it, which lets the test check the last line read
  // during a stop.
  const fs::path helper = script("helper.sh",
      "read -r token\n"
      "printf '%s\\n' \"$@\" \"${TUQ_CORES_DIR-unset}\" > '" + args_file.string() + "'\n"
      "cp /proc/$$/cmdline '" + cmdline_file.string() + "'\n"
      "printf '%s' \"$token\" > '" + token_file.string() + "'\n"
      "exec 3<>/dev/tcp/127.0.0.1/$2\n"
      "printf 'hello %s\\r\\nnote starting\\nready\\nlater line\\n' \"$token\" >&3\n"
      "read -r got <&3\n"
      "printf '%s' \"$got\" > '" + stop_file.string() + "'\n"
      "printf 'bye stop\\n' >&3\n");
  TunStart result = start(direct(helper));
  ASSERT_TRUE(std::holds_alternative<std::unique_ptr<TunSession>>(result)) << error_of(result);
  auto session = std::get<std::unique_ptr<TunSession>>(std::move(result));
  ASSERT_TRUE(session->helper);
  ASSERT_TRUE(session->writer);
  // The process id and the closed flag are taken now because the session is moved into
  // stop_tun_session, while both are checked afterwards.
  const pid_t helper_pid = session->helper->pid();
  auto closed = session->closed;
  EXPECT_FALSE(closed->load());

  // The command line: the flag, the listener's port, "-" for the token and the launch record;
  // the fresh token itself comes on standard input, on no command line.
  const std::string recorded = read_text(args_file);
  auto lines = split_lines(recorded);
  ASSERT_GE(lines.size(), 5u);
  EXPECT_EQ(lines[0], "--tun-helper");
  EXPECT_TRUE(parse_listener_port(lines[1]));
  EXPECT_EQ(lines[2], "-");
  const std::string token = read_text(token_file);
  EXPECT_TRUE(std::regex_match(token, std::regex("[0-9a-f]{32}"))) << token;
  const std::string cmdline = read_text(cmdline_file);
  // Shows first that the file really holds the command line; otherwise the missing token on the
  // next line would prove nothing. The arguments in it are separated by NUL bytes, which
  // std::string::find passes over.
  EXPECT_NE(cmdline.find("--tun-helper"), std::string::npos);
  EXPECT_EQ(cmdline.find(token), std::string::npos);
  EXPECT_EQ(decode_helper_params(lines[3]),
            helper_params(23808, *current_server(*state), {"/opt/app/telegram"}, true));
  // The script appended TUQ_CORES_DIR after its four arguments, so the fifth line is the cores
  // folder handed to a directly started helper.
  EXPECT_EQ(lines[4], cores.string());

  // This line comes after "ready", so the start may return before it is logged and the test has to
  // wait for it. The note came before "ready" and needs no wait.
  EXPECT_TRUE(eventually([&] { return logged("tun helper: later line\n"); }));
  EXPECT_TRUE(logged("tun helper: note starting\n"));
  EXPECT_FALSE(logged("hello"));

  run_task(rt, stop_tun_session(std::move(session), direct(helper)));
  EXPECT_EQ(read_text(stop_file), "stop");
  EXPECT_TRUE(closed->load());
  EXPECT_TRUE(process_gone(helper_pid));
  // One copy of the log serves both checks: the helper's last words must be there, and "connection
  // closed" must come after them as the final line.
  const std::string l = log();
  EXPECT_NE(l.find("tun helper: bye stop\n"), std::string::npos);
  EXPECT_TRUE(l.ends_with(" tun helper: connection closed\n")) << l;
}

TEST_F(TunStartTest, AHelperThatDiesSetsClosed) {
  // The script holds back its exit line until the file die appears, so the helper ends only after
  // the session has been set up.
  const fs::path die = dir / "die";
  TunStart result = start(direct(script("helper.sh",
      "read -r token\nexec 3<>/dev/tcp/127.0.0.1/$2\nprintf 'hello %s\\nready\\n' \"$token\" >&3\n"
      "while [ ! -e '" + die.string() + "' ]; do sleep 0.02; done\n"
      "printf 'exit code=Some(1) boom\\n' >&3\n")));
  ASSERT_TRUE(std::holds_alternative<std::unique_ptr<TunSession>>(result)) << error_of(result);
  auto& session = std::get<std::unique_ptr<TunSession>>(result);
  write_text(die, "");
  EXPECT_TRUE(eventually([&] { return tun_session_closed(*session); }));
  // Read as soon as the session counts as closed, so both lines must be in the log before the
  // closed state can be seen.
  const std::string l = log();
  EXPECT_NE(l.find("tun helper: exit code=Some(1) boom\n"), std::string::npos);
  EXPECT_TRUE(l.ends_with(" tun helper: connection closed\n")) << l;
}

TEST_F(TunStartTest, AMalformedLineAfterReadyEndsTheSessionAndSaysWhy) {
  TunStart result = start(direct(saying("hello %s\\nready\\nnote fine\\nnote bad\\0line\\nnote never read\\n")));
  ASSERT_TRUE(std::holds_alternative<std::unique_ptr<TunSession>>(result)) << error_of(result);
  auto& session = std::get<std::unique_ptr<TunSession>>(result);
  EXPECT_TRUE(eventually([&] { return tun_session_closed(*session); }));
  const std::string l = log();
  EXPECT_NE(l.find(" tun helper: note fine\n"), std::string::npos) << l;
  EXPECT_NE(l.find(" tun helper: the helper sent a line with a control character\n"), std::string::npos) << l;
  EXPECT_EQ(l.find("never read"), std::string::npos) << l;
  EXPECT_EQ(l.find('\0'), std::string::npos);
  EXPECT_TRUE(l.ends_with(" tun helper: connection closed\n")) << l;
}

TEST_F(TunStartTest, StoppingAHelperThatNeverHangsUpLeavesItRunning) {
  // After "ready" this script never reads its connection and loops forever, so neither the stop
  // line nor a hang-up ends it.
  TunStart result = start(direct(script("helper.sh",
      "read -r token\nexec 3<>/dev/tcp/127.0.0.1/$2\nprintf 'hello %s\\nready\\n' \"$token\" >&3\n"
      "while true; do sleep 1; done\n")));
  ASSERT_TRUE(std::holds_alternative<std::unique_ptr<TunSession>>(result)) << error_of(result);
  auto session = std::get<std::unique_ptr<TunSession>>(std::move(result));
  const pid_t helper_pid = session->helper->pid();
  // Used for stopping only, so it needs no helper path. The waits are cut to milliseconds because
  // this helper makes them run out.
  TunLaunch quick = direct("");
  quick.hangup_rounds = 3;
  quick.hangup_poll = std::chrono::milliseconds(20);
  quick.helper_exit_limit = std::chrono::milliseconds(100);
  run_task(rt, stop_tun_session(std::move(session), quick));
  // Stopping gives up on such a helper without killing it; the test therefore kills it itself, by
  // the id saved before the session was moved.
  EXPECT_FALSE(process_gone(helper_pid));
  ::kill(helper_pid, SIGKILL);
  EXPECT_TRUE(eventually([&] { return process_gone(helper_pid); }));
}

// Another local user who has the token and the port, and connects first, is not the helper.
// The stand-in helper hands both out, then waits until the impostor has been dealt with.
TEST_F(TunStartTest, AConnectionFromAnotherUserIsRefusedAndTheHelperStillGetsThrough) {
  const fs::path leak = dir / "leak";
  const fs::path go = dir / "go";
  const fs::path helper = script("helper.sh",
      "read -r token\n"
      "printf '%s %s' \"$2\" \"$token\" > '" + leak.string() + ".tmp'\n"
      "mv '" + leak.string() + ".tmp' '" + leak.string() + "'\n"
      "while [ ! -e '" + go.string() + "' ]; do sleep 0.02; done\n"
      "printf 'hello %s\\nready\\n' \"$token\" | " + sender(false) + " \"$2\"\n");
  // Kept here: the task holds on to it while it runs.
  const TunLaunch launch = direct(helper);
  auto pending = asio::co_spawn(rt.executor(), start_tun_helper(app, 23808, launch), asio::use_future);

  ASSERT_TRUE(eventually([&] { return fs::exists(leak); }, std::chrono::seconds(60)));
  std::istringstream leaked(read_text(leak));
  int port = 0;
  std::string token;
  leaked >> port >> token;
  ASSERT_GT(port, 0);
  const std::string said = "hello " + token + "\nready\n";

  // An impostor: the given uid and gid, connecting `connections` times as a flood would, each
  // time until the client hangs up. It exits 0 when the client hung up on every one, 1 when
  // the client kept one (or anything else goes wrong).
  auto impostor = [&](uid_t uid, int connections) {
    const pid_t pid = ::fork();
    if (pid != 0) return pid;
    if (::setgroups(0, nullptr) != 0 || ::setresgid(uid, uid, uid) != 0 || ::setresuid(uid, uid, uid) != 0 ||
        ::geteuid() != uid) {
      ::_exit(2);
    }
    for (int i = 0; i < connections; ++i) {
      const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
      sockaddr_in addr{};
      addr.sin_family = AF_INET;
      addr.sin_port = htons(static_cast<uint16_t>(port));
      addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      if (fd < 0 || ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) ::_exit(3);
      if (::send(fd, said.data(), said.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(said.size())) ::_exit(4);
      pollfd p{fd, POLLIN, 0};
      if (::poll(&p, 1, 60'000) != 1) ::_exit(1);
      // Closed with the hello still unread, the connection may end in a reset rather than an end.
      char c;
      if (::recv(fd, &c, 1, 0) > 0) ::_exit(1);
      ::close(fd);
    }
    ::_exit(0);
  };
  auto hung_up_on_every_one = [](pid_t pid) {
    int status = 0;
    return pid > 0 && ::waitpid(pid, &status, 0) == pid && WIFEXITED(status) && WEXITSTATUS(status) == 0;
  };
  EXPECT_TRUE(hung_up_on_every_one(impostor(65534, 2000))) << "the client did not hang up on the impostor";
  // Nothing is established on the impostor's word.
  EXPECT_EQ(pending.wait_for(std::chrono::seconds(0)), std::future_status::timeout);
  auto count = [](const std::string& text, const std::string& part) {
    size_t n = 0;
    for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + part.size())) ++n;
    return n;
  };
  // Logged once, not once per connection.
  EXPECT_EQ(count(log(), "tun helper: refused a connection from uid 65534\n"), 1u) << count(log(), "\n");
  // Many users (only root can be them all) still give a bounded number of lines.
  for (uid_t uid = 61000; uid < 61040; ++uid) EXPECT_TRUE(hung_up_on_every_one(impostor(uid, 2))) << uid;

  write_text(go, "");
  TunStart result = pending.get();
  ASSERT_TRUE(std::holds_alternative<std::unique_ptr<TunSession>>(result)) << error_of(result);
  run_task(rt, stop_tun_session(std::get<std::unique_ptr<TunSession>>(std::move(result)), launch));
  // And counted once the wait is over: the whole connect adds a few dozen lines at most.
  const std::string l = log();
  EXPECT_EQ(count(l, "tun helper: refused 1999 more connections from uid 65534\n"), 1u) << l.substr(0, 2000);
  EXPECT_EQ(count(l, "tun helper: refused 1 more connection from uid 61000\n"), 1u) << l.substr(0, 2000);
  EXPECT_EQ(count(l, "tun helper: refused a connection from another owner\n"), 1u) << l.substr(0, 2000);
  EXPECT_EQ(count(l, "tun helper: refused 49 more connections from other owners\n"), 1u) << l.substr(0, 4000);
  EXPECT_LE(count(l, "\n"), 50u) << l.substr(0, 4000);
}

TEST_F(TunStartTest, SilenceAfterConnectingIsAHandshakeFailure) {
  // The script connects but says nothing and keeps the connection open. No limit is shortened, so
  // this test waits as long as the client's default for the hello.
  TunStart result = start(direct(script("helper.sh", "exec 3<>/dev/tcp/127.0.0.1/$2\nread -r _ <&3\n")));
  EXPECT_EQ(error_of(result), "tun_handshake");
}

TEST_F(TunStartTest, NoReadyInTimeIsATimeout) {
  // The note shows that a line other than "ready" does not complete the start, however lively the
  // helper is.
  TunLaunch launch = direct(saying("hello %s\\nnote still going\\n"));
  launch.ready_limit = std::chrono::milliseconds(300);
  EXPECT_EQ(error_of(start(launch)), "tun_timeout");
  EXPECT_TRUE(logged("tun helper: note still going\n"));
}

TEST_F(TunStartTest, AHelperThatNeverConnectsIsTakenAsARefusedElevation) {
  // exec puts sleep in the place of bash, so the started process itself stays alive past the 300
  // ms limit without connecting.
  TunLaunch launch = direct(script("helper.sh", "exec sleep 5\n"));
  launch.accept_limit = std::chrono::milliseconds(300);
  EXPECT_EQ(error_of(start(launch)), "elevation_denied");
  // One that ends without connecting gives the same at once, whatever the limit.
  EXPECT_EQ(error_of(start(direct(script("quits.sh", "exit 1\n")))), "elevation_denied");
  // The helper's own early exit codes are no refused elevation.
  EXPECT_EQ(error_of(start(direct(script("quits.sh", "exit 2\n")))),
            "tun_args: the helper refused its arguments (exit code 2)");
  EXPECT_EQ(error_of(start(direct(script("quits.sh", "exit 3\n")))),
            "tun_unreachable: the helper could not reach the client (exit code 3)");
}

TEST_F(TunStartTest, ARecordBeyondTheHelpersLimitsFailsAtOnce) {
  const fs::path marker = dir / "ran";
  const fs::path helper = script("helper.sh", "touch '" + marker.string() + "'\n");
  Json config = test_server_config("Alpha");
  // 300 distinct host names are more than the 256 a record may hold.
  add_proxy_outbounds(config, 300, 300);
  state->servers.set({server_with(config.dump())});
  EXPECT_EQ(error_of(start(direct(helper))), "tun_params: more than 256 host names reached outside the tunnel (300)");
  // The pkexec path is not asked either.
  TunLaunch elevated = direct(helper);
  elevated.is_admin = [] { return false; };
  // This path does not exist. Had the client tried it, the result would be elevation_denied, so
  // the tun_params error shows that the record is checked before anyone is asked.
  elevated.elevator = (dir / "no-pkexec").string();
  EXPECT_EQ(error_of(start(elevated)), "tun_params: more than 256 host names reached outside the tunnel (300)");
  EXPECT_FALSE(fs::exists(marker));
}

TEST_F(TunStartTest, ErrorsBeforeTheHelperRuns) {
  const fs::path marker = dir / "ran";
  const fs::path helper = script("helper.sh", "touch '" + marker.string() + "'\n");
  EXPECT_EQ(error_of(start(direct(dir / "no-such-helper"))), "tun_start: No such file or directory");

  fs::remove(cores / "sing-box");
  EXPECT_EQ(error_of(start(direct(helper))), "core_missing");
  // Put back so that the next start can fail only for want of a server.
  install_fake_sing_box(cores);

  state->servers.set({});
  EXPECT_EQ(error_of(start(direct(helper))), "no_server");
  EXPECT_FALSE(fs::exists(marker));
}

TEST_F(TunStartTest, WithoutRootThePkexecStandInIsAsked) {
  const fs::path args_file = dir / "pkexec-args.txt";
  const fs::path helper = saying("hello %s\\nready\\n");
  fs::create_directories(dir / "elevator");
  write_text(dir / "elevator/pkexec",
             "#!/bin/bash\nprintf '%s\\n' \"$@\" \"${TUQ_CORES_DIR-unset}\" > '" + args_file.string() + "'\n"
             "[ -n \"$ALLOW\" ] || exit 126\nexec \"$@\"\n");
  fs::permissions(dir / "elevator/pkexec", fs::perms::owner_all);
  ScopedEnv path("PATH", (dir / "elevator").string() + ":" + std::string(getenv("PATH")));
  TunLaunch launch = direct(helper);
  launch.is_admin = [] { return false; };

  // Refused: no helper ran, no wait for a connection.
  EXPECT_EQ(error_of(start(launch)), "elevation_denied");
  const std::string recorded = read_text(args_file);
  auto lines = split_lines(recorded);
  ASSERT_GE(lines.size(), 6u);
  // Everything is one place further on than in a direct start, since the helper's own path comes
  // first: flag 1, port 2, "-" 3, record 4, and the recorded variable at 5.
  EXPECT_EQ(lines[0], helper.string());
  EXPECT_EQ(lines[1], "--tun-helper");
  EXPECT_EQ(lines[3], "-");  // the token goes through pkexec on standard input
  // Unlike a direct start, the elevated one does not hand over the cores folder in the
  // environment.
  EXPECT_EQ(lines[5], "unset");

  // Allowed: the session has no process handle.
  {
    ScopedEnv allow("ALLOW", "1");
    TunStart result = start(launch);
    ASSERT_TRUE(std::holds_alternative<std::unique_ptr<TunSession>>(result)) << error_of(result);
    auto session = std::get<std::unique_ptr<TunSession>>(std::move(result));
    EXPECT_FALSE(session->helper);
    run_task(rt, stop_tun_session(std::move(session), launch));
  }

  // pkexec passes the helper's exit code on: a refused record is no refused elevation.
  {
    ScopedEnv allow("ALLOW", "1");
    // A copy, so that the last case below still changes the launch with the working helper.
    TunLaunch refusing = launch;
    refusing.helper_exe = script("refuses.sh", "exit 2\n");
    EXPECT_EQ(error_of(start(refusing)), "tun_args: the helper refused its arguments (exit code 2)");
  }

  // No elevator at all is a refusal too.
  launch.elevator = (dir / "no-pkexec").string();
  EXPECT_EQ(error_of(start(launch)), "elevation_denied");
}
