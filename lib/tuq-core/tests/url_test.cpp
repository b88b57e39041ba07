#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tuq/url.hpp"

using namespace tuq;

namespace {

struct Case {
  const char* input;
  const char* href;  // nullptr: the parser must fail
  const char* host = "";
  int port = -1;     // -1: no port
  const char* username = "";
  const char* query = nullptr;
  const char* fragment = nullptr;
};

void PrintTo(const Case& c, std::ostream* os) { *os << c.input; }

class UrlCases : public testing::TestWithParam<Case> {};

TEST_P(UrlCases, ParsesAndSerialises) {
  const Case& c = GetParam();
  auto url = url_parse(c.input);
  if (!c.href) {
    EXPECT_FALSE(url.has_value()) << url->href();
    return;
  }
  ASSERT_TRUE(url.has_value());
  EXPECT_EQ(url->href(), c.href);
  EXPECT_EQ(url->hostname(), c.host);
  EXPECT_EQ(url->port ? int{*url->port} : -1, c.port);
  EXPECT_EQ(url->username, c.username);
  EXPECT_EQ(url->query.has_value(), c.query != nullptr);
  if (c.query) {
    EXPECT_EQ(*url->query, c.query);
  }
  EXPECT_EQ(url->fragment.has_value(), c.fragment != nullptr);
  if (c.fragment) {
    EXPECT_EQ(*url->fragment, c.fragment);
  }
  // The serialisation is a fixed point of the parser.
  auto again = url_parse(url->href());
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ(again->href(), url->href());
}

const Case kShareLinks[] = {
    {"vless://uuid@example.com:443?type=ws&path=%2Fws#Name", "vless://uuid@example.com:443?type=ws&path=%2Fws#Name",
     "example.com", 443, "uuid", "type=ws&path=%2Fws", "Name"},
    // Opaque hosts keep their case and escapes; nothing is a default port.
    {"VLESS://u@Ex%41mple.COM:80", "vless://u@Ex%41mple.COM:80", "Ex%41mple.COM", 80, "u"},
    {"trojan://pw@h\xC3\xB6st:1#x", "trojan://pw@h%C3%B6st:1#x", "h%C3%B6st", 1, "pw", nullptr, "x"},
    {"ss://YWVzOnB3@1.2.3.4:8388#SS", "ss://YWVzOnB3@1.2.3.4:8388#SS", "1.2.3.4", 8388, "YWVzOnB3", nullptr, "SS"},
    {"hy2://a:b@[2001:DB8:0:0:0:0:0:1]:443/?sni=x", "hy2://a:b@[2001:db8::1]:443/?sni=x", "[2001:db8::1]", 443, "a",
     "sni=x"},
    {"hysteria2://p@h:443?x#", "hysteria2://p@h:443?x#", "h", 443, "p", "x", ""},
    // The last "@" ends the user-info; earlier ones are encoded. The user name stops at ":".
    {"vless://a@b:c@d@host:1", "vless://a%40b:c%40d@host:1", "host", 1, "a%40b"},
    {"vless://:pw@host", "vless://:pw@host", "host", -1, ""},
    {"vless://a b\"<>@host", "vless://a%20b%22%3C%3E@host", "host", -1, "a%20b%22%3C%3E"},
    {"vless://@host", "vless://host", "host"},
    // Ports.
    {"vless://h:65535", "vless://h:65535", "h", 65535},
    {"vless://h:65536", nullptr},
    {"vless://h:0008", "vless://h:8", "h", 8},
    {"vless://h:", "vless://h", "h"},
    {"vless://h:1x", nullptr},
    // Missing hosts.
    {"vless://u@:443", nullptr},
    {"vless://u@", nullptr},
    {"vless://:443", nullptr},
    {"vless:///p", "vless:///p", ""},
    {"vless:u@h:1", "vless:u@h:1"},
    // Forbidden host code points fail in an opaque host.
    {"vless://a^b", nullptr},
    {"vless://a|b", nullptr},
    {"vless://a%b", "vless://a%b", "a%b"},
    {"vless://[::1", nullptr},
    {"vless://[1::2::3]", nullptr},
    // Fragments and queries use their own sets.
    {"vless://h#a b\"<>`{}", "vless://h#a%20b%22%3C%3E%60{}", "h", -1, "", nullptr, "a%20b%22%3C%3E%60{}"},
    {"vless://h?a b'\"#", "vless://h?a%20b'%22#", "h", -1, "", "a%20b'%22", ""},
    {"vless://h#\xF0\x9F\x98\x80", "vless://h#%F0%9F%98%80", "h", -1, "", nullptr, "%F0%9F%98%80"},
    // Tabs and newlines vanish; outer controls and blanks are stripped.
    {" \t\x01vless://u\tu@h\no:4\r43#f \n", "vless://uu@ho:443#f", "ho", 443, "uu", nullptr, "f"},
    // Invalid UTF-8 is U+FFFD before anything else.
    {"vless://h#\xFF", "vless://h#%EF%BF%BD", "h", -1, "", nullptr, "%EF%BF%BD"},
};
INSTANTIATE_TEST_SUITE_P(ShareLinks, UrlCases, testing::ValuesIn(kShareLinks));

const Case kSpecial[] = {
    {"HTTPS://Sub.EXAMPLE.com:443/Key", "https://sub.example.com/Key", "sub.example.com"},
    {"http://h:80/", "http://h/", "h"},
    {"ws://h:443/", "ws://h:443/", "h", 443},
    {"http://h", "http://h/", "h"},
    {"https://", nullptr},
    {"https://u@", nullptr},
    {"http:h/p", "http://h/p", "h"},
    {"http:\\\\h\\a\\..\\b", "http://h/b", "h"},
    {"http://h/a/./b/../../c/", "http://h/c/", "h"},
    {"http://h/%2e%2E/a/.%2e", "http://h/", "h"},
    {"http://h/a b`{}^", "http://h/a%20b%60%7B%7D^", "h"},
    {"http://h?'#", "http://h/?%27#", "h", -1, "", "%27", ""},
    {"http://ex%41mple.com/", "http://example.com/", "example.com"},
    {"http://ex%20ample/", nullptr},
    {"http://a%25b/", nullptr},
    {"http://a_b/", "http://a_b/", "a_b"},
    // IDNA: UTS #46 mapping, nontransitional, punycode.
    {"https://M\xC3\x9CNCHEN.example/", "https://xn--mnchen-3ya.example/", "xn--mnchen-3ya.example"},
    {"https://fa\xC3\x9F.de/", "https://xn--fa-hia.de/", "xn--fa-hia.de"},
    {"https://\xEF\xAC\x81.example/", "https://fi.example/", "fi.example"},
    {"https://a\xE3\x80\x82" "b/", "https://a.b/", "a.b"},
    {"https://xn--a.example/", nullptr},
    {"https://xn---.example/", nullptr},
    // A Punycode label of basic code points only is kept, as Node does.
    {"https://XN--ab-.\xC3\xBC/", "https://xn--ab-.xn--tda/", "xn--ab-.xn--tda"},
    {"https://\xC2\xAD/", nullptr},
    {"https://a-.b/", "https://a-.b/", "a-.b"},
    {"https://\xD8\xA7.a/", "https://xn--mgb.a/", "xn--mgb.a"},
    {"https://\xD8\xA7" "a/", nullptr},  // CheckBidi: an RTL label holds no LTR letters
    {"https://1\xD8\xA7/", nullptr},  // nor starts with a digit (Node 20 accepts this one)
    {"https://a\xE2\x80\x8D" "b/", nullptr},  // CheckJoiners
    // IPv4 forms.
    {"http://0x7f.1/", "http://127.0.0.1/", "127.0.0.1"},
    {"http://0177.0.0.1./", "http://127.0.0.1/", "127.0.0.1"},
    {"http://4294967295/", "http://255.255.255.255/", "255.255.255.255"},
    {"http://4294967296/", nullptr},
    {"http://1.2.3.4.5/", nullptr},
    {"http://256.1/", nullptr},
    {"http://foo.09/", nullptr},
    {"http://foo.0x/", nullptr},
    {"http://09.foo/", "http://09.foo/", "09.foo"},
    {"http://[0:0::1:0:0:0]/", "http://[::1:0:0:0]/", "[::1:0:0:0]"},
    {"http://[1:0:0:2::]/", "http://[1:0:0:2::]/", "[1:0:0:2::]"},
    {"http://[1:0:0:2:0:0:0:3]/", "http://[1:0:0:2::3]/", "[1:0:0:2::3]"},
    {"http://[1:0:0:2:0:0:3:4]/", "http://[1::2:0:0:3:4]/", "[1::2:0:0:3:4]"},
    {"http://[::ffff:1.2.3.4]/", "http://[::ffff:102:304]/", "[::ffff:102:304]"},
    {"http://[::1.2.3.04]/", nullptr},
    // file: URLs.
    {"file:///etc/hosts", "file:///etc/hosts", ""},
    {"file://localhost/x", "file:///x", ""},
    {"file:x", "file:///x", ""},
    {"file://C|/a/../..", "file:///C:/", ""},
    {"file://Host.Example/s", "file://host.example/s", "host.example"},
    {"file:///C:x/../..", "file:///C:x/", ""},  // as Node does
};
INSTANTIATE_TEST_SUITE_P(Special, UrlCases, testing::ValuesIn(kSpecial));

const Case kOther[] = {
    {"foo:Opaque Path?q#f", "foo:Opaque Path?q#f", "", -1, "", "q", "f"},
    {"foo:\x7F\x01x", "foo:%7F%01x"},
    {"foo:/a/../../b", "foo:/b"},
    {"foo:/.//p", "foo:/.//p"},
    {"foo://h/a\\b", "foo://h/a\\b", "h"},
    // Node leaves the path empty when a final ".." had nothing to remove.
    {"foo:/..", "foo:"},
    {"foo://h/a/../..", "foo://h", "h"},
    {"foo://h/a/b/../..", "foo://h/", "h"},
    {"1foo:x", nullptr},
    {"fo_o:x", nullptr},
    {"noscheme", nullptr},
    {"", nullptr},
    {"\xEF\xBB\xBF" "foo:x", nullptr},
};
INSTANTIATE_TEST_SUITE_P(Other, UrlCases, testing::ValuesIn(kOther));

TEST(Url, PathAndSpecialness) {
  auto url = url_parse("vless://u@h:1/p/q?x#y");
  ASSERT_TRUE(url);
  EXPECT_FALSE(url->is_special());
  EXPECT_EQ(url->path, "/p/q");
  EXPECT_EQ(url->password, "");
  auto web = url_parse("https://u:p@h/");
  ASSERT_TRUE(web);
  EXPECT_TRUE(web->is_special());
  EXPECT_EQ(web->password, "p");
  EXPECT_EQ(url_parse("mailto:a@b")->path, "a@b");
  EXPECT_FALSE(url_parse("mailto:a@b")->host.has_value());
}

TEST(PercentDecode, KeepsMalformedEscapes) {
  EXPECT_EQ(percent_decode("a%20b%2fc%2F"), "a b/c/");
  EXPECT_EQ(percent_decode("%zz%2%"), "%zz%2%");
  EXPECT_EQ(percent_decode("%e2%82%ac+"), "\xE2\x82\xAC+");
  EXPECT_EQ(percent_decode("%ff%00"), std::string("\xFF\0", 2));
}

TEST(FormUrlencoded, Parses) {
  using Pairs = std::vector<std::pair<std::string, std::string>>;
  EXPECT_EQ(form_urlencoded_parse(""), Pairs{});
  EXPECT_EQ(form_urlencoded_parse("&&"), Pairs{});
  EXPECT_EQ(form_urlencoded_parse("a=1&&b&=c&d==e&a=2"),
            (Pairs{{"a", "1"}, {"b", ""}, {"", "c"}, {"d", "=e"}, {"a", "2"}}));
  EXPECT_EQ(form_urlencoded_parse("a+b=c+d%2B%20"), (Pairs{{"a b", "c d+ "}}));
  EXPECT_EQ(form_urlencoded_parse("x=%C3%28&y=%zz"), (Pairs{{"x", "\xEF\xBF\xBD("}, {"y", "%zz"}}));
  EXPECT_EQ(form_urlencoded_parse("x=\xFF"), (Pairs{{"x", "\xEF\xBF\xBD"}}));
}

}  // namespace
