// Deep links: the pending link, the "tuq://link" event and the window, from the deep-link
// facility's payload and from a second start.
#include <gtest/gtest.h>

#include "main.hpp"
#include "main_util.hpp"
#include "tuq/build_settings.hpp"

using namespace tuq;
using test::MainFixture;

namespace {

const std::string kCanonical = "https://" + std::string(build::sub_host_primary) + "/AbCdEf123_-x";
// The accepted form wraps the subscription URL behind a prefix; what gets stored and sent is the
// URL alone, not this text.
const std::string kLink = "zedada://add/" + kCanonical;

// Returns the payloads in sending order. They are JSON text, so a link comes back with its quotes.
std::vector<std::string> link_events(RecordingShell& shell) {
  std::vector<std::string> out;
  for (const auto& e : shell.events_named("tuq://link")) out.push_back(e.payload);
  return out;
}

TEST(DeepLink, AcceptedLinkIsPendingSentAndShown) {
  MainFixture f;
  handle_deep_link(f.app, kLink);
  EXPECT_EQ(f.state->pending_link.copy(), kCanonical);
  // The whole call list is compared, so the order counts too: the event goes out before the window
  // is shown.
  EXPECT_EQ(f.shell->calls(), (std::vector<std::string>{"emit tuq://link", "show_window"}));
  EXPECT_EQ(link_events(*f.shell), std::vector<std::string>{"\"" + kCanonical + "\""});
}

TEST(DeepLink, RefusedLinkChangesNothing) {
  MainFixture f;
  // An earlier link is put in first, so the test can tell a refused link that is ignored from one
  // that clears or replaces it.
  f.state->pending_link.set("https://old");
  for (const char* text : {"zedada://add/https://evil.test/AbCdEf123_-x", "", "hello", "zedada://add"}) {
    handle_deep_link(f.app, text);
  }
  EXPECT_EQ(f.state->pending_link.copy(), "https://old");
  EXPECT_TRUE(f.shell->calls().empty());
}

// The payload must be a JSON array in which each item is a URL string. It is checked as a whole
// first, so one bad item, as in [link, 1], drops the good link beside it. A link to a foreign host
// passes that check and is then refused by itself. Each accepted link sends one event and shows
// the window once.
TEST(DeepLink, NewLinkEventPayloads) {
  struct Case {
    std::string payload;
    size_t events;
  };
  const std::string other = "zedada://add/https://" + std::string(build::sub_host_primary) + "/ZzZz9999";
  for (const Case& c : {Case{"[\"" + kLink + "\"]", 1}, Case{"[\"" + kLink + "\",\"" + other + "\"]", 2},
                        Case{"[]", 0}, Case{"[\"" + kLink + "\", 1]", 0}, Case{"[\"" + kLink + "\",\"not a url\"]", 0},
                        Case{"[\"" + kLink + "\"] x", 0}, Case{"{\"a\":\"" + kLink + "\"}", 0},
                        Case{"\"" + kLink + "\"", 0}, Case{"", 0}, Case{std::string(200, '[') + std::string(200, ']'), 0},
                        Case{"[\"https://evil.test/x\"]", 0}}) {
    MainFixture f;
    on_deep_link_urls(f.app, c.payload);
    EXPECT_EQ(link_events(*f.shell).size(), c.events) << c.payload;
    EXPECT_EQ(static_cast<size_t>(f.shell->windows_shown()), c.events) << c.payload;
  }
}

// Links are handled in array order and there is room for one pending link, so the second
// overwrites the first although both were sent as events.
TEST(DeepLink, TwoLinksLeaveTheLaterPending) {
  MainFixture f;
  const std::string second = "https://" + std::string(build::sub_host_primary) + "/ZzZz9999";
  on_deep_link_urls(f.app, "[\"" + kLink + "\",\"zedada://add/" + second + "\"]");
  EXPECT_EQ(f.state->pending_link.copy(), second);
  EXPECT_EQ(link_events(*f.shell).size(), 2u);
}

// A scheme link that is the only argument after the program path is handled by two routes, the
// deep-link one and deep_link_arg. That makes two events and two window calls, while the pending
// link is merely set twice to the same value.
TEST(SecondInstance, LoneSchemeLinkArrivesTwice) {
  MainFixture f;
  on_second_instance(f.app, {"/usr/bin/tuq-vpn", kLink});
  EXPECT_EQ(f.state->pending_link.copy(), kCanonical);
  EXPECT_EQ(link_events(*f.shell).size(), 2u);
  EXPECT_EQ(f.shell->windows_shown(), 2);
}

// The window comes forward when the arguments hold no link candidate or an accepted one. In the
// last row a candidate is found but refused, so both routes do nothing and the window stays as it
// is. "--minimized" hides the link after it just as "--add-sub" does, because any argument
// beginning with "--" counts as an option.
TEST(SecondInstance, OtherArguments) {
  struct Case {
    Args args;
    size_t events;
    int shown;
  };
  for (const Case& c : {Case{{"/usr/bin/tuq-vpn"}, 0, 1},                    // brings the window forward
                        Case{{"/usr/bin/tuq-vpn", "--add-sub", kLink}, 0, 1},  // the link follows an option
                        Case{{"/usr/bin/tuq-vpn", "--minimized", kLink}, 0, 1},
                        Case{{"/usr/bin/tuq-vpn", "x", kLink}, 1, 1},  // not alone: only deep_link_arg sees it
                        Case{{"/usr/bin/tuq-vpn", kCanonical}, 1, 1},  // a plain URL is not of our scheme
                        Case{{"/usr/bin/tuq-vpn", "zedada://add/https://evil.test/AbCdEf123_-x"}, 0, 0}}) {
    MainFixture f;
    on_second_instance(f.app, c.args);
    EXPECT_EQ(link_events(*f.shell).size(), c.events) << c.args.back();
    EXPECT_EQ(f.shell->windows_shown(), c.shown) << c.args.back();
  }
}

// On a first start the link is only stored, with no event and no window call; the page can fetch
// it later with take_pending_link. A refused link leaves the stored one in place.
TEST(FirstStart, ArgumentLinkIsPendingWithoutEvent) {
  MainFixture f;
  store_arg_link(*f.state, {"/usr/bin/tuq-vpn", kLink});
  EXPECT_EQ(f.state->pending_link.copy(), kCanonical);
  store_arg_link(*f.state, {"/usr/bin/tuq-vpn", "zedada://add/https://evil.test/x"});
  EXPECT_EQ(f.state->pending_link.copy(), kCanonical);
  EXPECT_TRUE(f.shell->calls().empty());
}

}  // namespace
