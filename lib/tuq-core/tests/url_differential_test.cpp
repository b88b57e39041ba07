// Compares url_parse and form_urlencoded_parse with Node's WHATWG URL on a corpus.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "tuq/json.hpp"
#include "tuq/text.hpp"
#include "tuq/url.hpp"

using namespace tuq;

namespace {

std::string run_node() {
  std::string cmd = std::string("node '") + TUQ_SOURCE_DIR + "/lib/tuq-core/tests/url_reference.mjs' '" +
                    TUQ_FIXTURES + "/url_corpus.txt'";
  std::string out;
  FILE* pipe = popen(cmd.c_str(), "r");
  if (!pipe) return out;
  char chunk[4096];
  size_t got;
  while ((got = fread(chunk, 1, sizeof chunk, pipe)) > 0) out.append(chunk, got);
  if (pclose(pipe) != 0) out.clear();
  return out;
}

std::string from_hex(const std::string& hex) {
  std::string bytes;
  for (size_t i = 0; i + 1 < hex.size(); i += 2) bytes += static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16));
  return bytes;
}

}  // namespace

TEST(UrlDifferential, MatchesNodeOnCorpus) {
  const std::string output = run_node();
  ASSERT_FALSE(output.empty()) << "node could not run the reference script";
  size_t compared = 0;
  for (auto line : split_lines(output)) {
    if (line.empty()) continue;
    auto expected = json_parse(line);
    ASSERT_TRUE(expected && expected->is_object()) << line;
    const std::string input = from_hex(expected->value("input", ""));
    SCOPED_TRACE("input: " + json_compact(Json(input)));
    ++compared;

    auto url = url_parse(input);
    if (expected->contains("failure")) {
      EXPECT_FALSE(url.has_value()) << "Node fails, we gave " << url->href();
      continue;
    }
    if (!url) {
      ADD_FAILURE() << "we fail, Node gives " << expected->value("href", "");
      continue;
    }
    auto optional_part = [](const std::optional<std::string>& part, const char* prefix) {
      return part && !part->empty() ? prefix + *part : std::string();
    };
    const std::pair<const char*, std::string> fields[] = {
        {"protocol", url->scheme + ":"},
        {"username", url->username},
        {"password", url->password},
        {"hostname", url->hostname()},
        {"port", url->port ? std::to_string(*url->port) : ""},
        {"pathname", url->path},
        {"search", optional_part(url->query, "?")},
        {"hash", optional_part(url->fragment, "#")},
        {"href", url->href()},
    };
    for (const auto& [key, ours] : fields) EXPECT_EQ(ours, expected->value(key, "<absent>")) << key;

    Json pairs = Json::array();
    for (const auto& [name, value] : form_urlencoded_parse(url->query.value_or("")))
      pairs.push_back(Json::array({name, value}));
    EXPECT_EQ(json_compact(pairs), json_compact((*expected)["pairs"])) << "query pairs";
  }
  EXPECT_GE(compared, 120u);
}
