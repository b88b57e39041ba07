#pragma once
// The server configuration of the engine tests.
#include <string>

#include "tuq/json.hpp"

namespace tuq::test {

// A server configuration the stand-in serves: connections to 127.0.0.2 leave through "direct",
// every other one through the proxy outbound "proxy".
inline Json test_server_config(const std::string& remarks) {
  auto doc = json_parse(R"({"remarks":")" + remarks + R"(","log":{"loglevel":"warning"},
    "inbounds":[{"tag":"socks-in","listen":"0.0.0.0","port":1080,"protocol":"socks","settings":{}}],
    "outbounds":[
      {"tag":"proxy","protocol":"vless","settings":{"vnext":[{"address":"203.0.113.7","port":443,
        "users":[{"id":"00000000-0000-0000-0000-000000000000","encryption":"none"}]}]}},
      {"tag":"direct","protocol":"freedom"}],
    "routing":{"domainStrategy":"AsIs","rules":[
      {"type":"field","ip":["127.0.0.2"],"outboundTag":"direct"}]}})");
  return *doc;
}

}  // namespace tuq::test
