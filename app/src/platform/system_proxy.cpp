#include "platform/system_proxy.hpp"

#include <glib.h>
#include <proxy.h>

#include <boost/asio/bind_executor.hpp>
#include <boost/asio/thread_pool.hpp>

namespace tuq {

namespace {

// One thread for every look-up: libproxy and whatever its configuration modules use (desktop
// settings, D-Bus) stay on it. A GLib object made there belongs to the thread's own main
// context, never to the shell's: its signals are not dispatched on the main thread.
asio::thread_pool& lookup_thread() {
  static auto* pool = [] {
    auto* p = new asio::thread_pool(1);  // lives until exit
    asio::post(*p, [] { g_main_context_push_thread_default(g_main_context_new()); });
    return p;
  }();
  return *pool;
}

// On the look-up thread only.
std::vector<std::string> libproxy_answers(const std::string& url) {
  static pxProxyFactory* factory = px_proxy_factory_new();  // keeps its cache for the process
  std::vector<std::string> out;
  if (!factory) return out;
  char** proxies = px_proxy_factory_get_proxies(factory, url.c_str());
  if (!proxies) return out;
  for (char** p = proxies; *p; ++p) out.emplace_back(*p);
  px_proxy_factory_free_proxies(proxies);
  return out;
}

}  // namespace

std::optional<std::string> first_usable_proxy(const std::vector<std::string>& answers) {
  for (const std::string& answer : answers) {
    if (answer == "direct://") return std::string();
    // Schemes curl takes as they are; libproxy's plain "socks" is SOCKS 5.
    for (std::string_view scheme : {"http://", "https://", "socks4://", "socks4a://", "socks5://", "socks5h://"}) {
      if (answer.starts_with(scheme) && answer.size() > scheme.size()) return answer;
    }
    if (answer.starts_with("socks://") && answer.size() > 8) return "socks5://" + answer.substr(8);
  }
  return std::nullopt;
}

Task<std::optional<std::string>> system_proxy_for(std::string url) {
  auto home = co_await asio::this_coro::executor;
  co_await asio::post(asio::bind_executor(lookup_thread(), asio::use_awaitable));
  std::optional<std::string> proxy = first_usable_proxy(libproxy_answers(url));
  co_await asio::post(asio::bind_executor(home, asio::use_awaitable));
  co_return proxy;
}

}  // namespace tuq
