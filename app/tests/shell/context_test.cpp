// The application context: the page's content security policy, the facilities it may call
// and the opener's scopes.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>

#include "desktop/context.hpp"

namespace fs = std::filesystem;

namespace {

// Fixed test hosts, so the expected policy and addresses below don't depend on the hosts the
// client is built with.
tuq::ServiceHosts hosts() {
  tuq::ServiceHosts h;
  h.web = "www.tuq.test";
  h.web_origin = "origin.tuq.test";
  return h;
}

TEST(AppContext, PolicyAdmitsOnlyThePageAndTheTwoWebSiteOrigins) {
  // The policy is compared as a whole, so one more origin or directive fails the test just as a
  // missing one does.
  EXPECT_EQ(tuq::content_security_policy(hosts()),
            "default-src 'self'; img-src 'self' data:; font-src 'self' data:; "
            "style-src 'self' 'unsafe-inline'; connect-src 'self' https://www.tuq.test https://origin.tuq.test");
}

TEST(AppContext, BuiltFromTheEmbeddedPage) {
  auto built = tuq::build_app_context(hosts());
  // gtest evaluates the streamed part only on failure, when the variant holds the error text; on
  // success std::get<std::string> would throw.
  ASSERT_TRUE(std::holds_alternative<tuq::AppContext>(built)) << std::get<std::string>(built);
  const auto& ctx = std::get<tuq::AppContext>(built);
  EXPECT_EQ(ctx.product_name, "Tuq VPN 2");
  EXPECT_EQ(ctx.version, "2.0.12");
  EXPECT_EQ(ctx.window.title, "Tuq VPN");
  EXPECT_EQ(ctx.window.width, 420);
  EXPECT_EQ(ctx.window.height, 760);
  EXPECT_EQ(ctx.window.min_width, 380);
  EXPECT_EQ(ctx.window.min_height, 640);
  EXPECT_FALSE(ctx.window.visible);
  EXPECT_EQ(ctx.window.background, (std::array<uint8_t, 4>{0x17, 0x12, 0x0d, 0xff}));
  EXPECT_EQ(ctx.page_url(), ctx.scheme + "://" + ctx.host + "/index.html");
  EXPECT_EQ(ctx.deep_link_scheme, "zedada");
  // The order counts: the main site comes first and the origin host second. The target and arch
  // placeholders stay unexpanded in the context.
  ASSERT_EQ(ctx.update_endpoints.size(), 2u);
  EXPECT_EQ(ctx.update_endpoints[0], "https://www.tuq.test/download/desktop2/{{target}}-{{arch}}.json");
  EXPECT_EQ(ctx.update_endpoints[1], "https://origin.tuq.test/download/desktop2/{{target}}-{{arch}}.json");
}

TEST(AppContext, FacilityPermissions) {
  const auto ctx = std::get<tuq::AppContext>(tuq::build_app_context(hosts()));
  for (const char* name : {"clipboard.read_text", "clipboard.write_text", "opener.open_url", "opener.open_path",
                           "notification.is_permission_granted", "notification.request_permission",
                           "notification.show", "autostart.is_enabled", "autostart.enable", "autostart.disable",
                           "dialog.open_file", "process.restart"}) {
    EXPECT_TRUE(ctx.allows_facility(name)) << name;
  }
  // Names must match exactly. Being allowed dialog.open_file doesn't bring dialog.save_file with
  // it, a capital letter is enough to miss, and the empty name is refused.
  for (const char* name : {"dialog.save_file", "process.exit", "fs.read_file", "shell.execute", "Clipboard.read_text",
                           "clipboard.read_image", ""}) {
    EXPECT_FALSE(ctx.allows_facility(name)) << name;
  }
}

// One row: the address as the page sends it, and the form in which it is expected back.
struct UrlCase {
  const char* url;
  const char* opened;  // nullptr: refused
};

class OpenerUrl : public testing::TestWithParam<UrlCase> {};

TEST_P(OpenerUrl, Scope) {
  const UrlCase& c = GetParam();
  auto admitted = tuq::opener_url_admitted(c.url);
  if (c.opened) {
    ASSERT_TRUE(admitted.has_value()) << c.url;
    EXPECT_EQ(*admitted, c.opened);
  } else {
    EXPECT_FALSE(admitted.has_value()) << c.url;
  }
}

// The admitted rows use http, https, mailto and tel. Other schemes are refused whatever their
// letter case, and so are a plain path, an https address without a host and the empty string. A
// leading space is dropped before the scheme is judged.
INSTANTIATE_TEST_SUITE_P(
    Table, OpenerUrl,
    testing::Values(UrlCase{"https://www.tuq.test/help", "https://www.tuq.test/help"},
                    UrlCase{"HTTPS://Www.Tuq.Test/", "https://www.tuq.test/"},
                    UrlCase{"http://example.com", "http://example.com/"},
                    UrlCase{"mailto:support@tuq.test", "mailto:support@tuq.test"},
                    UrlCase{"tel:+100", "tel:+100"},
                    UrlCase{"file:///etc/passwd", nullptr},
                    UrlCase{"FILE:///home", nullptr},
                    UrlCase{"javascript:alert(1)", nullptr},
                    UrlCase{"zedada://add/abc", nullptr},
                    UrlCase{"ftp://example.com/", nullptr},
                    UrlCase{"/etc/passwd", nullptr},
                    UrlCase{"https://", nullptr},
                    UrlCase{"", nullptr},
                    UrlCase{" https://example.com", "https://example.com/"}));

// The folder itself is admitted in several spellings: with a trailing slash, through "run/.." and
// through a symbolic link. A folder inside it, its sibling and its parent are refused, so this is
// a test for the same folder and not for a common prefix.
TEST(OpenerPath, OnlyTheDataFolder) {
  const fs::path base = fs::temp_directory_path() / ("tuq-opener-" + std::to_string(::getpid()));
  fs::create_directories(base / "data" / "run");
  fs::create_directories(base / "other");
  // Points at the data folder, so admitting it shows that links are resolved before the
  // comparison.
  fs::create_symlink(base / "data", base / "link");
  const std::string data = (base / "data").string();
  EXPECT_TRUE(tuq::opener_path_admitted(data, data));
  EXPECT_TRUE(tuq::opener_path_admitted(data + "/", data));
  EXPECT_TRUE(tuq::opener_path_admitted((base / "data" / "run" / "..").string(), data));
  EXPECT_TRUE(tuq::opener_path_admitted((base / "link").string(), data));
  EXPECT_FALSE(tuq::opener_path_admitted((base / "data" / "run").string(), data));
  EXPECT_FALSE(tuq::opener_path_admitted((base / "other").string(), data));
  EXPECT_FALSE(tuq::opener_path_admitted(base.string(), data));
  EXPECT_FALSE(tuq::opener_path_admitted("/", data));
  EXPECT_FALSE(tuq::opener_path_admitted("", data));
  // With no data folder given, nothing is admitted, not even a path that exists.
  EXPECT_FALSE(tuq::opener_path_admitted(data, ""));
  // remove_all deletes the symbolic link itself and doesn't follow it.
  fs::remove_all(base);
}

}  // namespace
