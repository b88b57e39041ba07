#pragma once
// The service's host names. Their values are build settings (cmake/build-settings.cmake);
// functions that need them take the record as a parameter so that tests can pass their own.
#include <string>

#include "tuq/build_settings.hpp"

namespace tuq {

struct SubHosts {
  std::string primary;        // canonical subscription URLs are built on this one
  std::string origin;
  std::string short_host;
  std::string second_domain;  // accepted in links, never produced as a mirror
};

struct ServiceHosts {
  SubHosts sub;
  std::string api;         // back-end API
  std::string web;         // web site
  std::string web_origin;  // web site's origin host
  std::string check;       // connectivity check
};

inline const ServiceHosts& build_service_hosts() {
  static const ServiceHosts hosts{
      SubHosts{build::sub_host_primary, build::sub_host_origin, build::sub_host_short,
               build::sub_host_second},
      build::api_host,
      build::web_host,
      build::web_origin_host,
      build::check_host,
  };
  return hosts;
}

inline const SubHosts& build_sub_hosts() { return build_service_hosts().sub; }

}  // namespace tuq
