// The system-proxy backup: what is saved, what is put back, and the repair at start.
#include <gtest/gtest.h>

#include "core.hpp"
#include "engine_util.hpp"

using namespace tuq;
using namespace tuq::test;
namespace fs = std::filesystem;

namespace {

// Runs the proxy backup functions against MemoryProxy, which holds the settings in memory, with
// the backup file in a temporary folder. apply_system_proxy saves the current record as JSON
// together with its own port under "ours", then points the proxy at that port.
// restore_system_proxy puts the saved record back and deletes the file, while recover_system_proxy
// does so only if the proxy still points at the recorded port. Tests set a starting record with
// put, or force errors with fail_get and fail_set, then compare the record and the file.
const ProxyRecord user_proxy{true, "10.0.0.5", 3128, "intranet"};
// What a restore leaves behind when it has no usable backup.
const ProxyRecord switched_off{};

// The exact record apply_system_proxy sets for a port, bypass list included, so tests can compare
// whole records.
ProxyRecord ours_at(uint16_t port) { return {true, "127.0.0.1", port, std::string(proxy_bypass_list)}; }

class SysProxy : public ::testing::Test {
 protected:
  // The backup and the pid file are written below run, which has to exist first.
  SysProxy() { fs::create_directories(data / "run"); }
  fs::path backup() const { return proxy_backup_path(data); }

  TempDir dir;
  fs::path data = dir / "data";
  MemoryProxy proxy;
};

// backup_text is compared as a whole string, so key order and spacing count as well as the values.
struct ApplyCase {
  const char* name;
  std::optional<ProxyRecord> current;  // none: get fails
  std::string backup_text;
};

class ApplyBackup : public SysProxy, public ::testing::WithParamInterface<ApplyCase> {};

}  // namespace

TEST(SysProxyList, TheFixedBypassListHasNoBlanks) {
  // Pins the exact length: a change to the list has to change this number too.
  EXPECT_EQ(proxy_bypass_list.size(), 182u);
  EXPECT_EQ(proxy_bypass_list.find(' '), std::string_view::npos);
}

TEST_P(ApplyBackup, SavesWhatItReplacesThenPointsAtTheCore) {
  const auto& c = GetParam();
  if (c.current) {
    proxy.put(*c.current);
  } else {
    // Unreadable settings do not stop the apply: it still succeeds and saves a switched-off record
    // as the state to go back to.
    proxy.fail_get("no proxy settings");
  }
  EXPECT_EQ(apply_system_proxy(data, proxy, 23808), std::nullopt);
  EXPECT_EQ(read_text(backup()), c.backup_text);
  EXPECT_EQ(proxy.record(), ours_at(23808));
}

// A proxy already at loopback port 23808, the port being applied, is saved with enable false, so a
// later restore does not point the user at a core that has ended. The bypass "x" shows that the
// list plays no part in that match. Port 8080 on the same host is another program's proxy and
// stays enabled.
INSTANTIATE_TEST_SUITE_P(
    Cases, ApplyBackup,
    ::testing::Values(
        ApplyCase{"user_proxy", user_proxy,
                  R"({"enable":true,"host":"10.0.0.5","port":3128,"bypass":"intranet","ours":23808})"},
        ApplyCase{"already_ours_is_saved_off", ProxyRecord{true, "127.0.0.1", 23808, "x"},
                  R"({"enable":false,"host":"127.0.0.1","port":23808,"bypass":"x","ours":23808})"},
        ApplyCase{"loopback_other_port_stays_on", ProxyRecord{true, "127.0.0.1", 8080, ""},
                  R"({"enable":true,"host":"127.0.0.1","port":8080,"bypass":"","ours":23808})"},
        ApplyCase{"unreadable_settings_save_switched_off", std::nullopt,
                  R"({"enable":false,"host":"","port":0,"bypass":"","ours":23808})"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(SysProxy, DisconnectPutsTheUserProxyBackExactlyAndDeletesTheBackup) {
  proxy.put(user_proxy);
  ASSERT_EQ(apply_system_proxy(data, proxy, 23808), std::nullopt);
  restore_system_proxy(data, proxy);
  EXPECT_EQ(proxy.record(), user_proxy);
  EXPECT_FALSE(fs::exists(backup()));
}

// The current proxy is the one set at port 23900 and the file holds the user's settings from
// before it. Saving again would replace those settings with our own record, so the file keeps even
// its old "ours" value, and the restore brings back port 1.
TEST_F(SysProxy, AnExistingBackupIsNeverRewritten) {
  const std::string earlier = R"({"enable":true,"host":"10.0.0.9","port":1,"bypass":"","ours":23900})";
  write_text(backup(), earlier);
  proxy.put(ours_at(23900));
  ASSERT_EQ(apply_system_proxy(data, proxy, 23808), std::nullopt);
  EXPECT_EQ(read_text(backup()), earlier);
  restore_system_proxy(data, proxy);
  // The extra parentheses keep the macro from splitting the braced record at its commas.
  EXPECT_EQ(proxy.record(), (ProxyRecord{true, "10.0.0.9", 1, ""}));
}

TEST_F(SysProxy, AFailedSetLeavesNoBackup) {
  proxy.put(user_proxy);
  // The failure stays in force for both apply calls below.
  proxy.fail_set("the settings are locked");
  EXPECT_EQ(apply_system_proxy(data, proxy, 23808), "sysproxy: the settings are locked");
  // With the proxy unchanged there is nothing to undo, so the backup just written is removed
  // again.
  EXPECT_FALSE(fs::exists(backup()));
  // A backup found there is deleted as well.
  write_text(backup(), R"({"enable":true,"host":"10.0.0.9","port":1,"bypass":"","ours":23900})");
  EXPECT_EQ(apply_system_proxy(data, proxy, 23808), "sysproxy: the settings are locked");
  EXPECT_FALSE(fs::exists(backup()));
  EXPECT_EQ(proxy.record(), user_proxy);
}

TEST_F(SysProxy, ABackupThatCannotBeWrittenFailsBeforeTheProxyIsTouched) {
  proxy.put(user_proxy);
  fs::remove_all(data / "run");
  write_text(data / "run", "");  // a file where the run folder should be: nothing can go in it
  auto error = apply_system_proxy(data, proxy, 23808);
  ASSERT_TRUE(error);
  EXPECT_EQ(error->rfind("sysproxy: ", 0), 0u) << *error;
  EXPECT_EQ(proxy.sets(), 0);
  EXPECT_EQ(proxy.record(), user_proxy);
  EXPECT_FALSE(fs::exists(backup()));
}

// Covers a missing file and an unreadable one. In both cases the proxy is switched off rather than
// left at our port, and the unreadable file is deleted.
TEST_F(SysProxy, RestoreWithoutAUsableBackupSwitchesTheProxyOff) {
  proxy.put(ours_at(23808));
  restore_system_proxy(data, proxy);
  EXPECT_EQ(proxy.record(), switched_off);

  proxy.put(ours_at(23808));
  write_text(backup(), "not json");
  restore_system_proxy(data, proxy);
  EXPECT_EQ(proxy.record(), switched_off);
  EXPECT_FALSE(fs::exists(backup()));
}

// A failed set does not keep the file for another try.
TEST_F(SysProxy, RestoreDeletesTheBackupEvenWhenTheSetFails) {
  write_text(backup(), proxy_backup_to_text({user_proxy, 23808}));
  proxy.fail_set("locked");
  restore_system_proxy(data, proxy);
  EXPECT_FALSE(fs::exists(backup()));
}

struct BackupTextCase {
  const char* name;
  std::string text;
  bool readable;
};

class BackupReader : public ::testing::TestWithParam<BackupTextCase> {};

// Key order and extra keys do not matter, but a missing key, a wrong type or a port outside 16
// bits makes the whole text unreadable.
TEST_P(BackupReader, NeedsAllFiveKeysWithTheirTypes) {
  EXPECT_EQ(proxy_backup_from_text(GetParam().text).has_value(), GetParam().readable);
}

// 65536 is one past the largest port, 1.5 must not be cut to 1, and the number 1 does not pass for
// true. The array holds fitting values but has no keys.
INSTANTIATE_TEST_SUITE_P(
    Cases, BackupReader,
    ::testing::Values(
        BackupTextCase{"written_form", R"({"enable":true,"host":"h","port":1,"bypass":"b","ours":2})", true},
        BackupTextCase{"any_order_and_extra_keys",
                       R"({"ours":2,"x":[1],"bypass":"b","port":1,"host":"h","enable":false})", true},
        BackupTextCase{"missing_ours", R"({"enable":true,"host":"h","port":1,"bypass":"b"})", false},
        BackupTextCase{"port_too_large", R"({"enable":true,"host":"h","port":65536,"bypass":"b","ours":2})",
                       false},
        BackupTextCase{"negative_port", R"({"enable":true,"host":"h","port":-1,"bypass":"b","ours":2})", false},
        BackupTextCase{"fraction", R"({"enable":true,"host":"h","port":1.5,"bypass":"b","ours":2})", false},
        BackupTextCase{"enable_as_number", R"({"enable":1,"host":"h","port":1,"bypass":"b","ours":2})", false},
        BackupTextCase{"array", R"([true,"h",1,"b",2])", false}, BackupTextCase{"not_json", "{", false}),
    [](const auto& info) { return std::string(info.param.name); });

// after is compared only when current is set, since with a failing get there is no starting record
// to judge by.
struct RecoverCase {
  const char* name;
  std::string backup;                  // file content
  std::optional<ProxyRecord> current;  // none: get fails
  ProxyRecord after;
  bool backup_stays;
};

class Recover : public SysProxy, public ::testing::WithParamInterface<RecoverCase> {};

TEST_P(Recover, RestoresOnlyAProxyStillPointingAtTheRecordedPort) {
  const auto& c = GetParam();
  auto state = std::make_shared<AppState>(data, dir / "cores", nullptr, Persist{}, std::vector<Server>{},
                                          std::nullopt);
  write_text(backup(), c.backup);
  // Written for each case because the recovery also has to clear the old pid file, whatever
  // happens to the proxy.
  write_text(data / "run" / "xray.pid", "4321\n");
  if (c.current) {
    proxy.put(*c.current);
  } else {
    proxy.fail_get("no schema");
  }
  recover_system_proxy(*state, proxy);
  if (c.current) {
    EXPECT_EQ(proxy.record(), c.after);
  }
  EXPECT_EQ(fs::exists(backup()), c.backup_stays);
  EXPECT_FALSE(fs::exists(data / "run" / "xray.pid"));
}

// The backup records port 23808. A proxy now at 23900, or one at 23808 but switched off, was
// changed since, so it is left alone and the outdated backup is deleted. An unreadable backup
// changes nothing and stays on disk, unlike in restore_system_proxy, which deletes it and switches
// the proxy off.
INSTANTIATE_TEST_SUITE_P(
    Cases, Recover,
    ::testing::Values(RecoverCase{"still_ours", proxy_backup_to_text({user_proxy, 23808}), ours_at(23808),
                                  user_proxy, false},
                      RecoverCase{"another_port", proxy_backup_to_text({user_proxy, 23808}), ours_at(23900),
                                  ours_at(23900), false},
                      RecoverCase{"switched_off_since", proxy_backup_to_text({user_proxy, 23808}),
                                  ProxyRecord{false, "127.0.0.1", 23808, ""},
                                  ProxyRecord{false, "127.0.0.1", 23808, ""}, false},
                      RecoverCase{"settings_unreadable", proxy_backup_to_text({user_proxy, 23808}),
                                  std::nullopt, {}, false},
                      RecoverCase{"not_json_stays", "garbage", ours_at(23808), ours_at(23808), true},
                      RecoverCase{"missing_key_stays", R"({"enable":true,"host":"h","port":1,"bypass":"b"})",
                                  ours_at(23808), ours_at(23808), true}),
    [](const auto& info) { return std::string(info.param.name); });
