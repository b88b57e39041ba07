// The TUN helper: its argument checks and pieces in this process, and the real executable in
// helper mode end to end against a client end on loopback, with the stand-in sing-box.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>

#include <regex>

#include "helper.hpp"
#include "platform/socket_owner.hpp"
#include "tun_util.hpp"
#include "tuq/base64.hpp"

using namespace tuq;
using namespace tuq::test;
namespace fs = std::filesystem;

namespace {

// The record behind most of the tests below. Its values come back as literals in
// OptionsPutXrayFirstAndPassTheRecordOn, so a change here has to be made there too.
Params sample_params() {
  Params p;
  p.mixed_port = 23808;
  p.bypass = {"Telegram.exe", "firefox"};
  p.domains = {"vpn.example.com"};
  p.strict = true;
  return p;
}

// Encodes raw JSON text without going through Params, so a test can build records that
// encode_helper_params has no way to express.
std::string encode_json(const std::string& json) { return b64_encode(json, B64Alphabet::UrlSafe, false); }

// Replaces the whole list under `key` with the one entry. The rest of the record stays valid, so
// the entry alone decides whether the decoder accepts it.
std::string with_entry(const std::string& key, const std::string& entry) {
  Json v = params_to_value(sample_params());
  v[key] = Json::array({entry});
  return encode_json(json_compact(v));
}

// The entries are p0, p1 and so on: short, distinct and free of refused characters, so the number
// of entries is what gets tested.
std::string with_entries(const std::string& key, size_t count) {
  Json v = params_to_value(sample_params());
  v[key] = Json::array();
  for (size_t i = 0; i < count; ++i) v[key].push_back("p" + std::to_string(i));
  return encode_json(json_compact(v));
}

// The reading end of a pipe that holds `text` and then ends.
class TokenInput {
 public:
  // Writes all the text before anyone reads it, so it has to fit into the pipe's buffer or the
  // constructor would block. The write end is then closed, which lets a reader see the end of
  // input after the last byte. Without that, reading a token that has no line feed would wait
  // forever.
  explicit TokenInput(const std::string& text) {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
    if (::write(fds[1], text.data(), text.size()) != static_cast<ssize_t>(text.size())) throw std::runtime_error("write");
    ::close(fds[1]);
    fd_ = fds[0];
  }
  ~TokenInput() { ::close(fd_); }
  // The object owns the descriptor. A copy would close the same number twice, possibly after it
  // had been given to another file.
  TokenInput(const TokenInput&) = delete;
  TokenInput& operator=(const TokenInput&) = delete;
  int fd() const { return fd_; }

 private:
  int fd_ = -1;
};

// The port is pasted in as JSON text and not as a number, so that 65536, -5 and 2048.0 reach the
// decoder exactly as written.
std::string with_port(const std::string& port) {
  return encode_json(R"({"mixed_port":)" + port + R"(,"bypass":[],"domains":[],"strict":false})");
}

}  // namespace

// ---- arguments ----

TEST(HelperArgs, ListenerPort) {
  // One leading plus and leading zeros are accepted, while blanks, a second sign and trailing
  // letters are not. Port 0 passes here, unlike the mixed port in the record, which starts at
  // 1024.
  struct Case {
    const char* text;
    std::optional<uint16_t> port;
  } cases[] = {
      {"0", 0},          {"65535", 65535}, {"+8080", 8080}, {"00080", 80},   {"65536", std::nullopt},
      {" 80", std::nullopt}, {"80 ", std::nullopt}, {"-1", std::nullopt}, {"+", std::nullopt},
      {"", std::nullopt},    {"++80", std::nullopt}, {"8o", std::nullopt}, {"99999999999", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_listener_port(c.text), c.port) << '"' << c.text << '"';
  // Nothing after a NUL byte is skipped.
  EXPECT_EQ(parse_listener_port(std::string("80\0", 3)), std::nullopt);
  // The literal is split in two because "\01" would be read as a single octal escape. The string
  // is the four bytes 8, 0, NUL, 1.
  EXPECT_EQ(parse_listener_port(std::string("80\0" "1", 4)), std::nullopt);
}

TEST(HelperArgs, EncodedParamsDecodeBackToTheSameRecord) {
  const Params p = sample_params();
  const std::string encoded = encode_helper_params(p);
  EXPECT_EQ(decode_helper_params(encoded), p);
  Params empty;
  // An otherwise default record still needs a port in range to decode, and 1024 is the lowest one
  // accepted. The lists stay empty, so this covers the round trip of empty lists.
  empty.mixed_port = 1024;
  EXPECT_EQ(decode_helper_params(encode_helper_params(empty)), empty);
}

TEST(HelperArgs, ParamsAtTheirLimits) {
  const std::string long_ok(255, 'a');
  const std::string long_bad(256, 'a');
  // Two bytes per letter: 254 bytes fits, 256 does not, though both have fewer letters.
  std::string wide_ok, wide_bad;
  for (int i = 0; i < 127; ++i) wide_ok += "\xc3\xa9";
  for (int i = 0; i < 128; ++i) wide_bad += "\xc3\xa9";
  // The limits come in pairs, the last accepted value beside the first refused one: ports 1023 and
  // 1024, 65535 and 65536, 256 and 257 entries, 255 and 256 bytes per entry.
  struct Case {
    const char* name;
    std::string encoded;
    bool accepted;
  } cases[] = {
      {"port 1023", with_port("1023"), false},
      {"port 1024", with_port("1024"), true},
      {"port 65535", with_port("65535"), true},
      {"port 65536", with_port("65536"), false},
      {"port negative", with_port("-5"), false},
      {"port as a fraction", with_port("2048.0"), false},
      {"256 bypass entries", with_entries("bypass", 256), true},
      {"257 bypass entries", with_entries("bypass", 257), false},
      {"256 domains", with_entries("domains", 256), true},
      {"257 domains", with_entries("domains", 257), false},
      {"255 bytes", with_entry("bypass", long_ok), true},
      {"256 bytes", with_entry("bypass", long_bad), false},
      {"254 bytes of two-byte letters", with_entry("domains", wide_ok), true},
      {"256 bytes of two-byte letters", with_entry("domains", wide_bad), false},
      {"slash", with_entry("bypass", "bin/app"), false},
      {"backslash", with_entry("bypass", "C:\\app.exe"), false},
      {"double quote", with_entry("domains", "a\"b"), false},
      {"line feed", with_entry("domains", "a\nb"), false},
      {"carriage return", with_entry("bypass", "a\rb"), false},
      {"blank and dots", with_entry("bypass", "My App.exe"), true},
  };
  for (const auto& c : cases) EXPECT_EQ(decode_helper_params(c.encoded).has_value(), c.accepted) << c.name;
}

TEST(HelperArgs, OnlyUnpaddedUrlSafeBase64IsTaken) {
  const std::string json = R"({"mixed_port":1024,"bypass":[],"domains":[],"strict":false})";
  // Padding appears only when the length is not a multiple of three. The record has 59 bytes,
  // which leaves two over, so its padded form differs from the unpadded one and the refusal below
  // has something to refuse.
  ASSERT_NE(json.size() % 3, 0u);
  EXPECT_TRUE(decode_helper_params(encode_json(json)));
  EXPECT_FALSE(decode_helper_params(b64_encode(json, B64Alphabet::UrlSafe, true)));

  // ">>>" and "???" are the bytes whose encodings use the two symbols the alphabets differ in.
  const std::string odd = R"({"mixed_port":1024,"bypass":[">>>"],"domains":["???"],"strict":false})";
  const std::string standard = b64_encode(odd, B64Alphabet::Standard, false);
  // Guards the test itself: without both symbols in the text, the standard and the URL-safe
  // encodings would be equal and the next two checks would contradict each other.
  ASSERT_NE(standard.find('+'), std::string::npos);
  ASSERT_NE(standard.find('/'), std::string::npos);
  EXPECT_FALSE(decode_helper_params(standard));
  EXPECT_TRUE(decode_helper_params(b64_encode(odd, B64Alphabet::UrlSafe, false)));

  std::string trailing_bits = encode_json(json);
  ASSERT_NE(trailing_bits.size() % 4, 0u);
  // With 59 bytes the last symbol carries four bits of data and two spare bits that must be zero.
  // 'B' is value 1 and 'C' is value 2, so either one sets a spare bit. The choice between them
  // makes sure the symbol really changes.
  trailing_bits.back() = trailing_bits.back() == 'B' ? 'C' : 'B';
  EXPECT_FALSE(decode_helper_params(trailing_bits));
  EXPECT_FALSE(decode_helper_params(""));
  EXPECT_FALSE(decode_helper_params(encode_json(json) + '\0'));
  // A NUL followed by more valid symbols: a decoder that stopped at the NUL, as C string functions
  // do, would accept this.
  EXPECT_FALSE(decode_helper_params(encode_json(json) + '\0' + "AAAA"));
}

// Bad arguments and a bad token both have to be found before the helper connects. Exit code 2
// stands for this stage, 3 for a failed connection and 4 for a failed start.
TEST(HelperArgs, TooFewArgumentsOrBadOnesEndWithTwoAndNoConnection) {
  // A real client end is open on the port, so a helper that connected too early would succeed and
  // be noticed at the end of the test.
  ClientEnd client;
  const std::string port = std::to_string(client.port());
  const std::string params = encode_helper_params(sample_params());
  const std::string token = std::string(32, 'a') + "\n";
  struct Case {
    const char* name;
    std::vector<std::string> args;
    std::optional<std::string> input;  // none: a good token
  } cases[] = {
      {"none", {}},
      {"two", {port, "-"}},
      {"blank before the port", {" " + port, "-", params}},
      {"port too big", {"70000", "-", params}},
      {"mixed port 1023", {port, "-", with_port("1023")}},
      {"padding", {port, "-", params + "="}},
      {"not base64", {port, "-", "not base64!"}},
      {"NUL and junk after the record",
       {port, "-", encode_json(std::string(R"({"mixed_port":1024,"bypass":[],"domains":[],"strict":false})") + '\0' + "junk")}},
      // The token comes only on standard input.
      {"token on the command line", {port, std::string(32, 'a'), params}},
      {"no token", {port, "-", params}, ""},
      {"empty token line", {port, "-", params}, "\n"},
      {"NUL in the token", {port, "-", params}, std::string("aaaa\0bbbb\n", 10)},
      {"carriage return in the token", {port, "-", params}, "aaaa\r\n"},
      {"token too long", {port, "-", params}, std::string(257, 'a') + "\n"},
  };
  for (const auto& c : cases) {
    // Each case gets a fresh pipe, because a run may have consumed the token of the one before.
    TokenInput input(c.input.value_or(token));
    EXPECT_EQ(run_tun_helper(c.args, input.fd()), 2) << c.name;
  }
  // One check covers all the cases: nothing here accepts a connection, so one made by any run
  // would still be waiting.
  EXPECT_FALSE(client.pending());
}

// The token is the first line without its line feed, and the end of input may stand in for the
// line feed. It holds 1 to 256 bytes, and control characters such as NUL, tab and DEL make it
// invalid.
TEST(HelperArgs, TheTokenLine) {
  struct Case {
    std::string input;
    std::optional<std::string> token;
  } cases[] = {
      {"0123456789abcdef0123456789abcdef\n", "0123456789abcdef0123456789abcdef"},
      {"without a line feed", "without a line feed"},
      {"first\nsecond\n", "first"},
      {std::string(256, 'x') + "\n", std::string(256, 'x')},
      {std::string(257, 'x'), std::nullopt},
      {"", std::nullopt},
      {"\n", std::nullopt},
      {std::string("ab\0cd\n", 6), std::nullopt},
      {"tab\there\n", std::nullopt},
      {"del\x7f\n", std::nullopt},
  };
  for (const auto& c : cases) {
    TokenInput input(c.input);
    EXPECT_EQ(read_token_line(input.fd()), c.token) << c.input;
  }
}

TEST(HelperArgs, AnUnreachableClientEndsWithThree) {
  // Bound but not listening: the connection is refused.
  const uint16_t port = free_run(24000, 1);
  PortHolder held(port);
  // Another process could take the port between the search and the bind. The test stops here in
  // that case, as the connection might then be accepted.
  ASSERT_TRUE(held.ok());
  TokenInput input(std::string(32, 'a') + "\n");
  EXPECT_EQ(run_tun_helper({std::to_string(port), "-", encode_helper_params(sample_params())}, input.fd()), 3);
}

// ---- pieces ----

TEST(HelperPieces, InterfaceName) {
  // The rows fit the low 16 bits of the time XOR the process id, as four hex digits. For example
  // 0x12345 ^ 0x45 = 0x12300, which gives 2300, and 0x1ffff ^ 0x10000 = 0xffff, which gives ffff.
  struct Case {
    uint64_t ms;
    uint32_t pid;
    const char* name;
  } cases[] = {
      {0x12345, 0x45, "ZedADA-2300"},
      {0, 1, "ZedADA-0001"},
      {0xabcdef0123, 0, "ZedADA-0123"},
      {0xffff, 0xffff, "ZedADA-0000"},
      {0x1ffff, 0x10000, "ZedADA-ffff"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(tun_interface_name(c.ms, c.pid), c.name);
    // Seven characters of prefix and four digits, always the same length and below the 15
    // characters Linux allows for an interface name.
    EXPECT_EQ(std::string(c.name).size(), 11u);
  }
}

// Only a content of 1, with or without a line feed, turns IPv6 off. Anything else, a file that
// cannot be read included, leaves it on.
TEST(HelperPieces, Ipv6IsOnUnlessTheSwitchSaysOne) {
  TempDir dir;
  struct Case {
    const char* name;
    std::optional<std::string> content;
    bool on;
  } cases[] = {
      {"one", "1\n", false}, {"one alone", "1", false}, {"zero", "0\n", true},
      {"empty", "", true},   {"two", "2\n", true},      {"missing", std::nullopt, true},
  };
  for (const auto& c : cases) {
    const fs::path file = dir / c.name;
    // The row without content writes nothing, so its path does not exist when it is read.
    if (c.content) write_text(file, *c.content);
    EXPECT_EQ(ipv6_enabled(file), c.on) << c.name;
  }
}

TEST(HelperPieces, OptionsPutXrayFirstAndPassTheRecordOn) {
  // The sample's bypass list gets xray added at its front, while the domains, the port and the
  // strict flag go through unchanged. The final true is the IPv6 choice, which is not part of the
  // record.
  const TunOptions o = helper_tun_options(sample_params(), "ZedADA-00ab", "/tmp/zedada-tun-7/sing-box.log", true);
  EXPECT_EQ(o.interface_name, "ZedADA-00ab");
  EXPECT_EQ(o.bypass_processes, (std::vector<std::string>{"xray", "Telegram.exe", "firefox"}));
  EXPECT_EQ(o.direct_domains, std::vector<std::string>{"vpn.example.com"});
  EXPECT_EQ(o.log_path, "/tmp/zedada-tun-7/sing-box.log");
  EXPECT_EQ(o.socks_port, 23808);
  EXPECT_TRUE(o.strict_route);
  EXPECT_TRUE(o.ipv6);
}

// The inputs are raw wait statuses. An exit code sits in bits 8 to 15, so 3 << 8 means exit code
// 3, while a bare SIGKILL in the low bits means death by a signal, which has no exit code and
// gives None.
TEST(HelperPieces, ExitStatusText) {
  EXPECT_EQ(exit_status_text(0), "Some(0)");
  EXPECT_EQ(exit_status_text(3 << 8), "Some(3)");
  EXPECT_EQ(exit_status_text(255 << 8), "Some(255)");
  EXPECT_EQ(exit_status_text(SIGKILL), "None");
}

// A final line feed ends the last line and does not start an empty one, so "a\nb\nc\nd\n" with a
// count of 3 gives d, c, b. An empty line in the middle is kept and counted, and a carriage return
// before the line feed is dropped.
TEST(HelperPieces, NewestLinesFirst) {
  struct Case {
    const char* text;
    size_t count;
    const char* joined;
  } cases[] = {
      {"", 3, ""},
      {"a\nb\nc\nd\n", 3, "d | c | b"},
      {"a\nb\nc\nd", 3, "d | c | b"},
      {"a\r\nb\r\n", 3, "b | a"},
      {"one\n\nthree\n", 6, "three |  | one"},
      {"only", 6, "only"},
      {"\n", 3, ""},
  };
  for (const auto& c : cases) EXPECT_EQ(join_tail(newest_lines(c.text, c.count)), c.joined) << c.text;
}

TEST(HelperPieces, AnErrorTextWithLineFeedsGoesOutAsOneLine) {
  int fds[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
  send_error_line(fds[0], "tun_exited: code=Some(1) a\nb\r\nc");
  ::close(fds[0]);
  char buf[256];
  // MSG_WAITALL keeps collecting until the buffer is full or the stream ends. The sending end is
  // closed already, so this returns the whole line, even if it had been sent in pieces.
  ssize_t n = ::recv(fds[1], buf, sizeof buf, MSG_WAITALL);
  ::close(fds[1]);
  // Each line feed inside the text becomes " | " and the carriage return stays. The one real line
  // feed is at the end, so the client's line reader sees a single message.
  EXPECT_EQ(std::string(buf, static_cast<size_t>(n)), "error tun_exited: code=Some(1) a | b\r | c\n");
}

TEST(HelperPieces, CoresFolderCandidates) {
  TempDir dir;
  // No file is made at this path. The search needs just the location, from which it derives a
  // cores folder beside the executable and one under ../lib/tuq-vpn.
  const fs::path exe = dir / "usr/bin/tuq-vpn";
  fs::create_directories(exe.parent_path());
  EXPECT_EQ(find_cores_dir(exe, std::nullopt), std::nullopt);

  const fs::path installed = dir / "usr/lib/tuq-vpn/cores";
  fs::create_directories(installed);
  // An empty file is enough: a folder qualifies by holding a regular file named sing-box, whatever
  // its content or mode.
  write_text(installed / "sing-box", "");
  EXPECT_EQ(find_cores_dir(exe, std::nullopt), fs::canonical(installed));

  // A folder named sing-box does not count; the environment's folder comes first otherwise.
  const fs::path env_cores = dir / "env-cores";
  fs::create_directories(env_cores / "sing-box");
  EXPECT_EQ(find_cores_dir(exe, env_cores.string()), fs::canonical(installed));
  fs::remove(env_cores / "sing-box");
  write_text(env_cores / "sing-box", "");
  EXPECT_EQ(find_cores_dir(exe, env_cores.string()), fs::canonical(env_cores));
  // The extra byte makes the path invalid UTF-8 and the name of no folder, so the search goes on
  // to the installed folder and does not fail.
  EXPECT_EQ(find_cores_dir(exe, env_cores.string() + "\xff"), fs::canonical(installed));

  // Next to the executable wins over the installed folder.
  fs::create_directories(exe.parent_path() / "cores");
  write_text(exe.parent_path() / "cores/sing-box", "");
  EXPECT_EQ(find_cores_dir(exe, std::nullopt), fs::canonical(exe.parent_path() / "cores"));
  // Without an executable path there is no place to derive the other candidates from, and the
  // result is empty even though both folders exist by now.
  EXPECT_EQ(find_cores_dir("", std::nullopt), std::nullopt);
}

// ---- the work folder ----

TEST(HelperWorkDir, IsPrivateAndMadeExclusively) {
  TempDir dir;
  ::umask(022);
  auto made = WorkDir::create(dir.path(), "zedada-tun-1");
  ASSERT_TRUE(std::holds_alternative<WorkDir>(made));
  struct stat st {};
  // lstat looks at the name itself. With stat, a link to a suitable folder would pass these checks
  // as well.
  ASSERT_EQ(::lstat((dir / "zedada-tun-1").c_str(), &st), 0);
  EXPECT_TRUE(S_ISDIR(st.st_mode));
  // The mask 07777 takes in the set-id and sticky bits, so the mode has to be exactly 0700.
  EXPECT_EQ(st.st_mode & 07777, 0700u);
  EXPECT_EQ(st.st_uid, ::geteuid());

  // Whatever already has the name is refused, a link to a folder or to nothing included.
  fs::create_directories(dir / "planted");
  fs::create_directory_symlink(dir / "planted", dir / "zedada-tun-2");
  fs::create_symlink(dir / "nowhere", dir / "zedada-tun-3");
  write_text(dir / "zedada-tun-4", "");
  // The first name is the folder that `made` still holds, so even the program's own earlier folder
  // is not taken over.
  for (const char* name : {"zedada-tun-1", "zedada-tun-2", "zedada-tun-3", "zedada-tun-4"}) {
    EXPECT_TRUE(std::holds_alternative<std::error_code>(WorkDir::create(dir.path(), name))) << name;
  }
  // Shows that the refused attempts had no effect through the links: the dangling one did not
  // create its target, and nothing was put into the planted folder.
  EXPECT_FALSE(fs::exists(dir / "nowhere"));
  EXPECT_TRUE(fs::is_empty(dir / "planted"));
  // A missing parent is an error and is not created along the way.
  EXPECT_TRUE(std::holds_alternative<std::error_code>(WorkDir::create(dir / "missing", "zedada-tun-5")));
}

TEST(HelperWorkDir, UniqueNamesAreRandomAndATakenOneIsPassedOver) {
  TempDir dir;
  fs::create_directories(dir / "p-taken");
  write_text(dir / "p-taken/theirs", "x");
  // The first two suffixes collide with the folder made above and the third is free. at() throws
  // if a fourth is asked for, so going on after success would fail the test.
  std::vector<std::string> suffixes{"taken", "taken", "fresh"};
  size_t next = 0;
  auto made = WorkDir::create_unique(dir.path(), "p-", [&] { return suffixes.at(next++); });
  ASSERT_TRUE(std::holds_alternative<WorkDir>(made));
  EXPECT_EQ(std::get<WorkDir>(made).path(), dir / "p-fresh");
  // The folder that was in the way keeps its content: a taken name is skipped, not emptied and
  // reused.
  EXPECT_EQ(read_text(dir / "p-taken/theirs"), "x");

  // The last argument limits the attempts to five. Without a limit, a generator that repeats
  // itself would loop forever.
  auto always_taken = WorkDir::create_unique(dir.path(), "p-", [] { return std::string("taken"); }, 5);
  ASSERT_TRUE(std::holds_alternative<std::error_code>(always_taken));
  EXPECT_EQ(std::get<std::error_code>(always_taken), std::errc::file_exists);
  // Any other failure is not tried again.
  next = 0;
  auto no_parent = WorkDir::create_unique(dir / "missing", "p-", [&] { return std::to_string(next++); });
  ASSERT_TRUE(std::holds_alternative<std::error_code>(no_parent));
  // next counts the suffixes asked for. A value of 1 means the missing parent ended the search on
  // the first attempt.
  EXPECT_EQ(next, 1u);

  const std::string prefix = work_dir_prefix(4242);
  EXPECT_EQ(prefix, "zedada-tun-4242-");
  std::vector<std::string> names;
  for (int i = 0; i < 8; ++i) {
    // No generator is passed, so this uses the built-in one, whose suffix is 16 hex digits.
    auto random = WorkDir::create_unique(dir.path(), prefix);
    ASSERT_TRUE(std::holds_alternative<WorkDir>(random));
    const std::string name = std::get<WorkDir>(random).path().filename().string();
    EXPECT_TRUE(std::regex_match(name, std::regex("zedada-tun-4242-[0-9a-f]{16}"))) << name;
    // Each folder goes away with its object at the end of the turn, so a repeated name would not
    // collide on disk. The list is what reveals a repeat.
    EXPECT_EQ(std::find(names.begin(), names.end(), name), names.end());
    names.push_back(name);
  }
}

TEST(HelperWorkDir, GoesWithItsObject) {
  TempDir dir;
  {
    auto made = WorkDir::create(dir.path(), "zedada-tun-8");
    ASSERT_TRUE(std::holds_alternative<WorkDir>(made));
    // Moving hands over the duty to remove the folder. The file written next proves that the new
    // owner can still work in it.
    WorkDir moved(std::get<WorkDir>(std::move(made)));
    // The result is an error, so false means the file was written.
    EXPECT_FALSE(moved.write_new_file("config.json", "{}"));
    // Puts in a subfolder and a file that the object did not make itself, as a running sing-box
    // might. The removal has to take these too.
    fs::create_directories(dir / "zedada-tun-8/cache");
    write_text(dir / "zedada-tun-8/cache/x", "x");
  }
  // symlink_status does not follow links, so a dangling link left under the name would also count
  // as existing.
  EXPECT_FALSE(fs::exists(fs::symlink_status(dir / "zedada-tun-8")));
}

TEST(HelperWorkDir, FilesAreWrittenAndRemovedWithoutFollowingLinks) {
  TempDir dir;
  fs::create_directories(dir / "outside");
  write_text(dir / "outside/precious", "keep");
  auto made = WorkDir::create(dir.path(), "zedada-tun-9");
  WorkDir& work = std::get<WorkDir>(made);

  EXPECT_FALSE(work.write_new_file("config.json", "{}"));
  EXPECT_EQ(read_text(dir / "zedada-tun-9/config.json"), "{}");
  // A second write to the same name reports an error and leaves the first content as it was,
  // because the file must be new.
  EXPECT_TRUE(work.write_new_file("config.json", "again"));
  EXPECT_EQ(read_text(dir / "zedada-tun-9/config.json"), "{}");

  fs::create_symlink(dir / "outside/precious", dir / "zedada-tun-9/linked.json");
  EXPECT_TRUE(work.write_new_file("linked.json", "changed"));
  // A link is treated like a file that cannot be read: the text is empty, even though the target
  // holds "keep".
  EXPECT_EQ(work.read_text("linked.json"), "");
  EXPECT_LT(work.open_output("linked.json"), 0);
  EXPECT_EQ(read_text(dir / "outside/precious"), "keep");

  // These two bytes are not valid UTF-8. The result is an empty text, the same as for the missing
  // file below, so callers need no separate error path.
  write_text(dir / "zedada-tun-9/bad.log", "\xff\xfe");
  EXPECT_EQ(work.read_text("bad.log"), "");
  EXPECT_EQ(work.read_text("absent.log"), "");

  fs::create_directories(dir / "zedada-tun-9/cache/deeper");
  write_text(dir / "zedada-tun-9/cache/deeper/x", "x");
  // A link inside the tree leads out of it. The removal has to delete the link itself and must not
  // descend into the folder behind it.
  fs::create_directory_symlink(dir / "outside", dir / "zedada-tun-9/cache/out");
  work.remove();
  EXPECT_FALSE(fs::exists(fs::symlink_status(dir / "zedada-tun-9")));
  EXPECT_EQ(read_text(dir / "outside/precious"), "keep");
}

// ---- starting sing-box in this process (short polls) ----

class HelperStart : public ::testing::Test {
 public:
  // Prepares what the helper would have ready before it starts sing-box: a cores folder, a work
  // folder with config.json in it, and a connection to the client. fds[0] plays the helper's end
  // and fds[1] the client's.
  void SetUp() override {
    install_fake_sing_box(cores);
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
    auto made = WorkDir::create(dir.path(), "zedada-tun-test");
    work.emplace(std::get<WorkDir>(std::move(made)));
    const TunOptions o = helper_tun_options(sample_params(), "ZedADA-0001", work->path() / "sing-box.log", false);
    ASSERT_FALSE(work->write_new_file("config.json", json_pretty(build_tun_config(o))));
  }
  void TearDown() override {
    ::close(fds[0]);
    ::close(fds[1]);
  }

  // Closes the sending direction first, since the loop runs until the stream ends. Nothing can be
  // sent on fds[0] afterwards, so this belongs at the end of a test.
  std::string received() {
    ::shutdown(fds[0], SHUT_WR);
    std::string out;
    char buf[4096];
    for (ssize_t n; (n = ::recv(fds[1], buf, sizeof buf, 0)) > 0;) out.append(buf, static_cast<size_t>(n));
    return out;
  }

  // Order matters here: cores and record are built from dir, so it has to come first. Members are
  // destroyed in reverse, so the work folder is removed before the folder that contains it.
  TempDir dir;
  fs::path cores = dir / "cores";
  fs::path record = dir / "record.jsonl";
  int fds[2] = {-1, -1};
  std::optional<WorkDir> work;
  StartTiming quick{4, std::chrono::milliseconds(50), std::chrono::milliseconds(10)};
};

TEST_F(HelperStart, ASingBoxThatNeverReportsGetsOneRetryThenTheTimeout) {
  ScopedEnv never("FAKE_SINGBOX_READY_DELAY_MS", "never");
  ScopedEnv rec("FAKE_SINGBOX_RECORD", record.string());
  auto up = bring_up_sing_box(cores / "sing-box", *work, fds[0], quick);
  ASSERT_TRUE(std::holds_alternative<StartFailure>(up));
  EXPECT_EQ(std::get<StartFailure>(up).error, "tun_timeout");
  // The first timeout is sent to the client as a note. The second comes back as the return value,
  // and passing it on as an error line is left to the caller.
  EXPECT_EQ(received(), "note retry after: tun_timeout\n");
  // A start killed early may not have come as far as recording itself.
  auto starts = sing_box_starts(record);
  EXPECT_LE(starts.size(), 2u);
  // Both attempts must have been ended by the time the failure is returned, or a stray sing-box
  // would outlive it.
  for (const auto& s : starts) EXPECT_TRUE(process_gone(s["pid"].get<pid_t>()));
}

TEST_F(HelperStart, AReadySingBoxIsHandedBackRunning) {
  auto up = bring_up_sing_box(cores / "sing-box", *work, fds[0], quick);
  ASSERT_TRUE(std::holds_alternative<SingBoxProcess>(up));
  SingBoxProcess& sing_box = std::get<SingBoxProcess>(up);
  EXPECT_FALSE(sing_box.exited());
  EXPECT_NE(work->read_text("sing-box.log").find("sing-box started"), std::string::npos);
  // Its log lines are mirrored on its standard output.
  EXPECT_NE(work->read_text("sing-box.out").find("sing-box started"), std::string::npos);
  sing_box.kill_and_wait();
  // The process was ended by a signal, so its status has no exit code.
  EXPECT_EQ(exit_status_text(*sing_box.wait_status()), "None");
  // No note was sent, which means the first attempt succeeded without a retry.
  EXPECT_EQ(received(), "");
}

TEST_F(HelperStart, AProgramThatCannotStartIsReportedAtOnce) {
  auto up = bring_up_sing_box(cores / "missing-sing-box", *work, fds[0], quick);
  ASSERT_TRUE(std::holds_alternative<StartFailure>(up));
  // The text after the colon is the system's message for the failed start. The empty output below
  // shows that such a failure is not retried, unlike a timeout.
  EXPECT_EQ(std::get<StartFailure>(up).error, "tun_start: No such file or directory");
  EXPECT_EQ(received(), "");
}

// ---- the helper executable end to end ----

class HelperProcess : public ::testing::Test {
 public:
  void SetUp() override {
    install_fake_sing_box(cores);
    fs::create_directories(tmp);
  }
  // A test that stops at a failed ASSERT can leave the helper running. It is ended here, before
  // the folders it uses are removed.
  void TearDown() override {
    if (helper) kill_if_running(*helper);
  }

  void start(const std::string& encoded = encode_helper_params(sample_params()),
             std::vector<std::pair<std::string, std::string>> env = {}, std::vector<std::string> extra = {}) {
    env.emplace_back("TUQ_CORES_DIR", cores.string());
    env.emplace_back("TMPDIR", tmp.string());
    env.emplace_back("FAKE_SINGBOX_RECORD", record.string());
    // The lone "-" stands where a token could be given. The real token goes in on standard input,
    // so it does not show up in the command line.
    std::vector<std::string> args{"--tun-helper", std::to_string(client.port()), "-", encoded};
    args.insert(args.end(), extra.begin(), extra.end());
    std::string program = TUQ_TUN_HELPER_EXE;
    // With -c, the first word after the script becomes $0 and the others become $@, so the exec
    // line runs the program with its original arguments. exec keeps the process id, so
    // helper->pid() is the helper's in both cases.
    if (!shell_setup.empty()) {
      // bash sets the process up, then becomes the helper.
      args.insert(args.begin(), {"-c", shell_setup + "\nexec \"$0\" \"$@\"", program});
      program = "/bin/bash";
    }
    auto started = DetachedProcess::start(program, args, env, token + "\n");
    ASSERT_TRUE(std::holds_alternative<DetachedProcess>(started));
    helper.emplace(std::get<DetachedProcess>(std::move(started)));
    ASSERT_TRUE(client.accept());
  }

  // The one work folder there is.
  fs::path work() const {
    const auto names = work_folders(tmp);
    // With none or several folders this gives a path that should not exist, so the checks that use
    // it fail and show the reason in their output.
    return names.size() == 1 ? tmp / names[0] : tmp / "(not one work folder)";
  }
  int exit_code() { return exit_code_of(*helper); }

  TempDir dir;
  fs::path cores = dir / "cores";
  fs::path tmp = dir / "tmp";
  fs::path record = dir / "record.jsonl";
  const std::string token = new_tun_token();
  std::string shell_setup;  // bash commands run ahead of the helper in its process
  ClientEnd client;
  std::optional<DetachedProcess> helper;
};

TEST_F(HelperProcess, HelloReadyThenStopEndsWithByeAndCleansUp) {
  // The fourth argument after the mode switch is surplus. The helper has to start normally in
  // spite of it.
  start(encode_helper_params(sample_params()), {}, {"ignored-fourth"});
  EXPECT_EQ(client.line(), "hello " + token);
  EXPECT_EQ(client.line(), "ready");
  // Anyone may read a command line; the token is on none.
  const std::string cmdline = read_text("/proc/" + std::to_string(helper->pid()) + "/cmdline");
  EXPECT_NE(cmdline.find("--tun-helper"), std::string::npos);
  EXPECT_EQ(cmdline.find(token), std::string::npos);
  EXPECT_TRUE(std::regex_match(work().filename().string(),
                               std::regex("zedada-tun-" + std::to_string(helper->pid()) + "-[0-9a-f]{16}")))
      << work();

  // The configuration is the library's for what the client asked for.
  const std::string config = read_text(work() / "config.json");
  auto doc = json_parse(config);
  ASSERT_TRUE(doc);
  // The name depends on the time and the process id, so it is read back from the file, checked for
  // its form and then used to build the expected configuration.
  const std::string name = (*doc)["inbounds"][0]["interface_name"];
  EXPECT_TRUE(std::regex_match(name, std::regex("ZedADA-[0-9a-f]{4}"))) << name;
  // ipv6_enabled() reads this machine's setting, as the helper does, so the comparison holds with
  // IPv6 on or off.
  const TunOptions expected = helper_tun_options(sample_params(), name, work() / "sing-box.log", ipv6_enabled());
  EXPECT_EQ(config, json_pretty(build_tun_config(expected)));

  struct stat st {};
  ASSERT_EQ(::lstat(work().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0700u);

  auto starts = sing_box_starts(record);
  ASSERT_EQ(starts.size(), 1u);
  // The folder is compared in its canonical form because find_cores_dir resolves it. The name
  // sing-box is appended after that and stays unresolved, even if it is a link.
  EXPECT_EQ(starts[0]["argv"], Json({(fs::canonical(cores) / "sing-box").string(), "run", "-c",
                                     (work() / "config.json").string(), "-D", work().string()}));
  EXPECT_EQ(starts[0]["stdin_null"], true);
  // Remembered before the stop, so that the process can be looked up once the helper has ended.
  const pid_t sing_box = starts[0]["pid"];
  EXPECT_FALSE(process_gone(sing_box));

  // Blanks around the word are ignored, so this counts as a plain stop.
  client.send("  stop \t\n");
  EXPECT_EQ(client.rest(), std::vector<std::string>{"bye stop"});
  EXPECT_EQ(exit_code(), 0);
  // The helper ends sing-box before it exits itself, so no wait is needed here.
  EXPECT_TRUE(process_gone(sing_box));
  EXPECT_TRUE(work_folders(tmp).empty());
}

TEST_F(HelperProcess, OtherLinesAreIgnoredAndAHangUpEndsWithByeClosed) {
  start();
  EXPECT_EQ(client.line(), "hello " + token);
  EXPECT_EQ(client.line(), "ready");
  // Neither line is a stop: the word must be in lower case and stand alone. If one of them were
  // taken as a stop, the last line would be "bye stop".
  client.send("STOP\nstop please\n");
  // Closes just the sending direction. The helper sees the end of input, while the client can
  // still read the answer.
  client.shut_write();
  EXPECT_EQ(client.rest(), std::vector<std::string>{"bye closed"});
  EXPECT_EQ(exit_code(), 0);
  auto starts = sing_box_starts(record);
  ASSERT_EQ(starts.size(), 1u);
  EXPECT_TRUE(process_gone(starts[0]["pid"].get<pid_t>()));
  EXPECT_TRUE(work_folders(tmp).empty());
}

TEST_F(HelperProcess, ALineThatIsNotUtf8IsAReadError) {
  start();
  EXPECT_EQ(client.line(), "hello " + token);
  EXPECT_EQ(client.line(), "ready");
  client.send("\xff\n");
  // The bad line ends the session instead of being ignored like other unknown lines. It is still
  // an orderly end with code 0, and the folder is removed.
  EXPECT_EQ(client.rest(), std::vector<std::string>{"bye read error: stream did not contain valid UTF-8"});
  EXPECT_EQ(exit_code(), 0);
  EXPECT_TRUE(work_folders(tmp).empty());
}

TEST_F(HelperProcess, ALineWithoutEndIsAReadErrorBeforeItGrowsLarge) {
  start();
  EXPECT_EQ(client.line(), "hello " + token);
  EXPECT_EQ(client.line(), "ready");
  client.send(std::string(100 << 10, 'a'));
  EXPECT_EQ(client.rest(), std::vector<std::string>{"bye read error: line too long"});
  EXPECT_EQ(exit_code(), 0);
  EXPECT_TRUE(work_folders(tmp).empty());
}

TEST_F(HelperProcess, TwoFailedStartsGiveANoteThenTheErrorAndNoFolder) {
  start(encode_helper_params(sample_params()), {{"FAKE_SINGBOX_EXIT_CODE", "3"}});
  EXPECT_EQ(client.line(), "hello " + token);
  const auto note = client.line();
  const auto error = client.line();
  ASSERT_TRUE(note && error);
  const std::string reason = "tun_exited: code=Some(3) FATAL[0000] start service: exiting with code 3 as FAKE_SINGBOX_EXIT_CODE asks";
  EXPECT_EQ(*note, "note retry after: " + reason);
  EXPECT_EQ(*error, "error " + reason);
  EXPECT_EQ(client.rest(), std::vector<std::string>{});
  EXPECT_EQ(exit_code(), 4);
  // Two recorded starts mean exactly one retry.
  EXPECT_EQ(sing_box_starts(record).size(), 2u);
  EXPECT_TRUE(work_folders(tmp).empty());
}

TEST_F(HelperProcess, OneFailedStartIsRetried) {
  start(encode_helper_params(sample_params()), {{"FAKE_SINGBOX_FAIL_FIRST", "1"}});
  EXPECT_EQ(client.line(), "hello " + token);
  const auto note = client.line();
  ASSERT_TRUE(note);
  EXPECT_TRUE(note->starts_with("note retry after: tun_exited: code=Some(1) FATAL")) << *note;
  EXPECT_EQ(client.line(), "ready");
  client.send("stop\n");
  EXPECT_EQ(client.rest(), std::vector<std::string>{"bye stop"});
  EXPECT_EQ(exit_code(), 0);
}

TEST_F(HelperProcess, SingBoxDyingAfterReadyIsReportedAndEndsWithFive) {
  start(encode_helper_params(sample_params()), {{"FAKE_SINGBOX_DIE_AFTER_MS", "300"}});
  EXPECT_EQ(client.line(), "hello " + token);
  EXPECT_EQ(client.line(), "ready");
  const auto report = client.line();
  ASSERT_TRUE(report);
  EXPECT_TRUE(report->starts_with("exit code=Some(1) ")) << *report;
  // The newest log line first.
  EXPECT_NE(report->find("fake-sing-box: exiting with code 1 as FAKE_SINGBOX_DIE_AFTER_MS asks | "), std::string::npos)
      << *report;
  EXPECT_NE(report->find("sing-box started"), std::string::npos);
  EXPECT_EQ(client.rest(), std::vector<std::string>{});
  // Code 5 tells a tunnel that was up and broke from one that did not come up, which gives 4.
  EXPECT_EQ(exit_code(), 5);
  EXPECT_TRUE(work_folders(tmp).empty());
}

TEST_F(HelperProcess, NoCoresFolderIsReported) {
  fs::create_directories(dir / "empty-cores");
  // Has to come before start(), which passes the folder on in TUQ_CORES_DIR. The folder exists but
  // has no sing-box in it, so it does not qualify.
  cores = dir / "empty-cores";
  start();
  EXPECT_EQ(client.line(), "hello " + token);
  EXPECT_EQ(client.line(), "error core_missing");
  EXPECT_EQ(client.line(), std::nullopt);
  // After its last line the helper keeps its end open until the client hangs up, so the
  // client can still see who holds it.
  EXPECT_EQ(tcp_peer_uid(client.connection()), ::geteuid());
  EXPECT_FALSE(helper->exited());
  // The helper is still running at this point, so the hang-up has to come before the exit code is
  // asked for.
  client.hang_up();
  EXPECT_EQ(exit_code(), 4);
  EXPECT_TRUE(sing_box_starts(record).empty());
}

TEST_F(HelperProcess, NoWorkFolderIsReported) {
  tmp = dir / "not-a-folder";
  // An ordinary file sits where TMPDIR should name a folder, so no folder can be created below it.
  write_text(tmp, "");
  start();
  EXPECT_EQ(client.rest(), (std::vector<std::string>{"hello " + token, "error workdir"}));
  EXPECT_EQ(exit_code(), 4);
  EXPECT_TRUE(sing_box_starts(record).empty());
}

TEST_F(HelperProcess, ASingBoxThatCannotBeStartedIsReportedWithTheSystemsText) {
  fs::remove(cores / "sing-box");
  write_text(cores / "sing-box", "not a program");
  // The file has no execute permission, so starting it fails with "Permission denied". It is still
  // a regular file named sing-box, so the folder qualifies and the error is not core_missing.
  fs::permissions(cores / "sing-box", fs::perms::owner_read | fs::perms::owner_write);
  start();
  EXPECT_EQ(client.rest(), (std::vector<std::string>{"hello " + token, "error tun_start: Permission denied"}));
  EXPECT_EQ(exit_code(), 4);
  EXPECT_TRUE(work_folders(tmp).empty());
}

// XFSZ is the signal for exceeding the file size limit, and it would kill the helper. An ignored
// signal stays ignored across exec, so the write fails with an error instead, which the helper can
// report.
TEST_F(HelperProcess, AConfigurationThatCannotBeWrittenIsReportedAndLeavesNoFolder) {
  // No file may grow past 0 bytes; the folder itself can still be made.
  shell_setup = "trap '' XFSZ; ulimit -f 0";
  start();
  EXPECT_EQ(client.rest(), (std::vector<std::string>{"hello " + token, "error config_write"}));
  EXPECT_EQ(exit_code(), 4);
  EXPECT_TRUE(work_folders(tmp).empty());
  EXPECT_TRUE(sing_box_starts(record).empty());
}

TEST_F(HelperProcess, FoldersPlantedForComingProcessIdsDoNotStopIt) {
  // Someone else's folders under the names of the next few thousand process ids.
  const long last = std::stol(read_text("/proc/sys/kernel/ns_last_pid"));
  // Process ids are handed out in rising order and start again at a low number after pid_max, so
  // the remainder below follows them around the end.
  const long max = std::stol(read_text("/proc/sys/kernel/pid_max"));
  // Plants two folders for each id, one with the bare name and one with the closing dash of
  // work_dir_prefix. The helper's own id very likely falls among them.
  for (long i = 1; i <= 3000; ++i) {
    const long pid = (last + i) % max;
    fs::create_directory(tmp / ("zedada-tun-" + std::to_string(pid)));
    fs::create_directory(tmp / ("zedada-tun-" + std::to_string(pid) + "-"));
  }
  start();
  EXPECT_EQ(client.line(), "hello " + token);
  EXPECT_EQ(client.line(), "ready");
  client.send("stop\n");
  EXPECT_EQ(client.rest(), std::vector<std::string>{"bye stop"});
  EXPECT_EQ(exit_code(), 0);
  // 3000 ids with two folders each make 6000. The helper has removed its own folder and left the
  // planted ones alone.
  EXPECT_EQ(work_folders(tmp).size(), 6000u);
}
