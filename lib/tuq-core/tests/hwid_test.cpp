/*
 * Checks how a device id is chosen: a valid stored id wins, then a hash of the machine id, then a
 * random value. The fixture supplies real files in a temporary directory, so the lookup runs
 * without touching the system's own machine id. Format, hashing and file lookup are tested
 * separately before the tests that combine them.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include <stdlib.h>

#include "tuq/hwid.hpp"

using namespace tuq;
namespace fs = std::filesystem;

namespace {

class MachineIdFiles : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = (fs::temp_directory_path() / "tuq-hwid-XXXXXX").string();
    // mkdtemp overwrites the X characters in place, so tmpl must be writable and holds the real
    // path only after this call.
    ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override { fs::remove_all(dir_); }

  fs::path write(const std::string& name, const std::string& content) {
    fs::path p = dir_ / name;
    // The temporary stream is closed at the end of this statement, so the content is in the file
    // before the path is returned.
    std::ofstream(p, std::ios::binary) << content;
    return p;
  }

  fs::path dir_;
};

// SHA-256("zedada-hwid-v1:" + guid), first half, computed with sha256sum.
constexpr const char* kGuid = "4c4c4544-0042-3510-8052-b4c04f4d3732";
constexpr const char* kGuidId = "f71b819a188bd33c18ab6481bd8bb051";

}  // namespace

// Valid means exactly 32 lowercase hex digits, all zeros included. The NUL case is given its
// length of 32 explicitly, so the NUL byte itself is what makes it fail.
TEST(Hwid, Validity) {
  struct Case {
    std::string id;
    bool valid;
  } cases[] = {
      {"0123456789abcdef0123456789abcdef", true},
      {"00000000000000000000000000000000", true},
      {"0123456789ABCDEF0123456789abcdef", false},
      {"0123456789abcdef0123456789abcde", false},
      {"0123456789abcdef0123456789abcdef0", false},
      {"0123456789abcdef 123456789abcdef", false},
      {"0123456789abcdefg123456789abcdef", false},
      {std::string("0123456789abcdef\0" "123456789abcdef", 32), false},
      {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(is_valid_hwid(c.id), c.valid) << c.id;
}

TEST(Hwid, HashOfPrefixAndText) {
  EXPECT_EQ(hwid_hash(""), "3fcb5e518ea103ef770f13e65e9095ef");
  EXPECT_EQ(hwid_hash(kGuid), kGuidId);
  // Letter case is part of the input.
  EXPECT_EQ(hwid_hash("4C4C4544-0042-3510-8052-B4C04F4D3732"), "d5f8d0afaaba4ec56ce01aec1132f834");
}

TEST(Hwid, DefaultFiles) {
  EXPECT_EQ(machine_id_files(),
            (std::vector<fs::path>{"/etc/machine-id", "/var/lib/dbus/machine-id"}));
}

TEST_F(MachineIdFiles, FirstNonEmptyFileTrimmed) {
  auto first = write("first", std::string(" \t") + kGuid + "\n");
  auto second = write("second", "second-id\n");
  auto blank = write("blank", " \n\xE3\x80\x80");
  auto missing = dir_ / "missing";
  EXPECT_EQ(machine_guid({first, second}), kGuid);
  EXPECT_EQ(machine_guid({missing, second}), "second-id");
  EXPECT_EQ(machine_guid({blank, second}), "second-id");
  // A directory in the list yields no text and is passed over like a missing file.
  EXPECT_EQ(machine_guid({dir_, second}), "second-id");
  EXPECT_EQ(machine_guid({missing, blank}), std::nullopt);
  EXPECT_EQ(machine_guid({}), std::nullopt);
}

TEST_F(MachineIdFiles, DeviceHwid) {
  // White space around the id must not reach the hash, or the result would differ from kGuidId.
  auto guid = write("id", std::string("\n ") + kGuid + " \n");
  auto missing = dir_ / "missing";
  const std::string stored = "00112233445566778899aabbccddeeff";
  EXPECT_EQ(device_hwid(stored, {guid}), stored);
  EXPECT_EQ(device_hwid(stored, {missing}), stored);
  // Near misses are not repaired: capitals, 31 or 33 digits, a leading blank and an empty text all
  // fall through to the machine id.
  for (std::string bad : {"00112233445566778899AABBCCDDEEFF", "00112233445566778899aabbccddeef",
                          "00112233445566778899aabbccddeeff0", " 0112233445566778899aabbccddeeff", ""})
    EXPECT_EQ(device_hwid(bad, {guid}), kGuidId) << bad;
  EXPECT_EQ(device_hwid(std::nullopt, {guid}), kGuidId);
}

// Without a machine id every call draws a new value, so a caller that needs a stable id has to
// store the result and pass it back in.
TEST_F(MachineIdFiles, RandomFallbackWithoutMachineId) {
  auto missing = dir_ / "missing";
  std::string a = device_hwid(std::nullopt, {missing});
  std::string b = device_hwid("not valid", {missing});
  EXPECT_TRUE(is_valid_hwid(a)) << a;
  EXPECT_TRUE(is_valid_hwid(b)) << b;
  EXPECT_NE(a, b);
}
