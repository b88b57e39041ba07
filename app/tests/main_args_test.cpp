// The command line: whole-argument matches, argument 0 included, first occurrences only.
#include <gtest/gtest.h>

#include "main.hpp"
#include "main_util.hpp"

using namespace tuq;

namespace {

// Stands in as argument 0 in most lists below, because the link scan never returns that position.
const std::string P = "/usr/bin/tuq-vpn";
// Holds "://" and does not begin with "--", so whether the table below accepts it depends only on
// where it stands in the list.
const std::string L = "zedada://add/https://sub.example.invalid/AbCdEf123_-x";

TEST(CommandLine, WholeArgumentsOnly) {
  EXPECT_TRUE(has_arg({P, "--minimized"}, "--minimized"));
  EXPECT_FALSE(has_arg({P, "--minimized=1"}, "--minimized"));
  EXPECT_FALSE(has_arg({P, "--MINIMIZED"}, "--minimized"));
  EXPECT_FALSE(has_arg({P, "-minimized"}, "--minimized"));
  EXPECT_TRUE(has_arg({"--connect"}, "--connect"));  // argument 0 is scanned too
  EXPECT_FALSE(has_arg({}, "--connect"));
}

TEST(CommandLine, OptionValueIsTheArgumentAfterTheFirstOccurrence) {
  EXPECT_EQ(option_value({P, "--mode", "tun"}, "--mode"), "tun");
  EXPECT_EQ(option_value({P, "--mode", "tun", "--mode", "proxy"}, "--mode"), "tun");
  EXPECT_EQ(option_value({P, "--mode"}, "--mode"), std::nullopt);
  // The first occurrence is the last argument: absent, a later one is not looked at.
  EXPECT_EQ(option_value({P, "--mode", "--mode"}, "--mode"), "--mode");
  // The value is taken by position and not checked for a leading "--", so a switch that follows an
  // option is consumed as its value.
  EXPECT_EQ(option_value({P, "--add-sub", "--connect"}, "--add-sub"), "--connect");
  EXPECT_EQ(option_value({P, "x"}, "--add-sub"), std::nullopt);
}

// Two results must stay apart: an empty list means the switch is there with nothing after it,
// while nullopt means the switch is absent and this is an ordinary start.
TEST(CommandLine, TunHelperTakesWhatFollowsItsFirstOccurrence) {
  // The extra parentheses keep the macro from splitting the braced list at its commas; a list with
  // one element does not need them.
  EXPECT_EQ(tun_helper_args({P, "--tun-helper", "1", "2", "3"}), (Args{"1", "2", "3"}));
  EXPECT_EQ(tun_helper_args({P, "--minimized", "--tun-helper"}), Args{});
  EXPECT_EQ(tun_helper_args({"--tun-helper", "x"}), Args{"x"});
  // Only the first occurrence is a marker. A later one is handed on as plain data, in its place
  // between "a" and "b".
  EXPECT_EQ(tun_helper_args({P, "--tun-helper", "a", "--tun-helper", "b"}), (Args{"a", "--tun-helper", "b"}));
  EXPECT_EQ(tun_helper_args({P, "--tun-helper=1"}), std::nullopt);
  EXPECT_EQ(tun_helper_args({P}), std::nullopt);
}

// One argument list and the link expected from it; nullopt means that no argument qualifies.
struct LinkCase {
  Args args;
  std::optional<std::string> link;
};

class DeepLinkArg : public testing::TestWithParam<LinkCase> {};

TEST_P(DeepLinkArg, Rule) { EXPECT_EQ(deep_link_arg(GetParam().args), GetParam().link); }

INSTANTIATE_TEST_SUITE_P(
    Table, DeepLinkArg,
    testing::Values(LinkCase{{P, L}, L},                                  //
                    LinkCase{{P, "--add-sub", L}, std::nullopt},          // follows an option
                    LinkCase{{P, "--minimized", "x", L}, L},              //
                    LinkCase{{P, "--mode", L}, std::nullopt},             //
                    LinkCase{{L}, std::nullopt},                          // argument 0 is never one
                    LinkCase{{}, std::nullopt},                           //
                    LinkCase{{P, "--" + L}, std::nullopt},                // begins with "--"
                    LinkCase{{P, "no-scheme", L, "https://x.test/"}, L},  // the first one
                    LinkCase{{P, "a:/b", "c//d"}, std::nullopt},          //
                    LinkCase{{"--x", L}, std::nullopt},                   // argument 0 counts as predecessor
                    LinkCase{{P, "--add-sub", L, "other://y"}, "other://y"}));

// The saved switch counts only together with a saved subscription; each fixture holds a different
// combination, and only the one with both gives auto_connect.
TEST(StartupArgs, AutoConnectNeedsBothTheSwitchAndASubscription) {
  Persist with_sub;
  with_sub.settings.auto_connect = true;
  with_sub.subscription = Subscription{};
  Persist switch_only;
  switch_only.settings.auto_connect = true;
  Persist sub_only;
  sub_only.subscription = Subscription{};

  test::MainFixture a(with_sub), b(switch_only), c(sub_only);
  EXPECT_TRUE(startup_args({P}, *a.state).auto_connect);
  EXPECT_FALSE(startup_args({P}, *b.state).auto_connect);
  EXPECT_FALSE(startup_args({P}, *c.state).auto_connect);

  // Each option is read on its own, so their order does not matter. State b has the saved switch
  // but no subscription, and connect is still set by "--connect" alone.
  const StartupArgs s = startup_args({P, "--add-sub", "key", "--mode", "tun", "--connect"}, *b.state);
  EXPECT_EQ(s.add_sub, "key");
  EXPECT_EQ(s.mode, "tun");
  EXPECT_TRUE(s.connect);
  // An option at the end of the line has no value and gives the same nullopt as an option that was
  // not passed.
  const StartupArgs none = startup_args({P, "--add-sub"}, *b.state);
  EXPECT_EQ(none.add_sub, std::nullopt);
  EXPECT_EQ(none.mode, std::nullopt);
  EXPECT_FALSE(none.connect);
}

}  // namespace
