#include "tuq/sub.hpp"

namespace tuq {

ServerConfig::ServerConfig(const Json& tree) : text_(json_compact(tree)) {}

ServerConfig ServerConfig::from_compact(std::string text) {
  ServerConfig config;
  config.text_ = std::move(text);
  return config;
}

Json ServerConfig::tree() const {
  // The text came from a tree or was checked as JSON when read, so it parses; should it not,
  // null fails every later use with a clear error.
  auto tree = json_parse(text_);
  return tree ? std::move(*tree) : Json();
}

}  // namespace tuq
