#pragma once
// The checks fake-sing-box makes on its configuration before it pretends to bring the tunnel
// up: sing-box refuses unknown fields, wrong types and references to tags that do not exist,
// and so does the stand-in for the parts of the format the TUN helper writes.
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "tuq/json.hpp"

namespace tuq::fakesingbox {

struct TunInbound {
  std::string tag;
  std::string interface_name;
  std::vector<std::string> address;
};

struct SingBoxConfig {
  bool log_disabled = false;
  std::string log_level = "info";
  std::optional<std::string> log_output;
  bool timestamp = false;
  std::vector<TunInbound> tuns;
};

// The facts the stand-in needs, or an error text in sing-box's style: the JSON path of the
// offending value, a colon and the problem.
std::variant<SingBoxConfig, std::string> check_config(const Json& doc);

}  // namespace tuq::fakesingbox
