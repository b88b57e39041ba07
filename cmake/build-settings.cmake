# Values that differ between a test build and the product: the service's hosts, the
# application id and the update key. Override with -D on the cmake command line.
set(TUQ_APP_ID "org.tuqvpn.client" CACHE STRING "Application identifier (data folder name, D-Bus name)")
set(TUQ_SUB_HOST_PRIMARY "sub.example.invalid" CACHE STRING "Primary subscription host")
set(TUQ_SUB_HOST_ORIGIN "sub-origin.example.invalid" CACHE STRING "Origin subscription host")
set(TUQ_SUB_HOST_SHORT "s.example.invalid" CACHE STRING "Short subscription host")
set(TUQ_SUB_HOST_SECOND "sub.example2.invalid" CACHE STRING "Second-domain subscription host")
set(TUQ_API_HOST "api.example.invalid" CACHE STRING "Back-end API host")
set(TUQ_WEB_HOST "www.example.invalid" CACHE STRING "Web-site host")
set(TUQ_WEB_ORIGIN_HOST "origin.example.invalid" CACHE STRING "Web-site origin host")
set(TUQ_CHECK_HOST "check.example.invalid" CACHE STRING "Connectivity-check host (answers 204)")
set(TUQ_UPDATE_PUBKEY "" CACHE STRING "minisign public key (base64 line) trusted for updates")

configure_file(${CMAKE_CURRENT_LIST_DIR}/build_settings.hpp.in
               ${CMAKE_BINARY_DIR}/generated/tuq/build_settings.hpp @ONLY)
