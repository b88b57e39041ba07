// Deep links from the command line, the deep-link facility and a second start.
#include "main.hpp"
#include "tuq/links.hpp"
#include "tuq/url.hpp"

namespace tuq {

void handle_deep_link(const AppHandle& app, std::string_view text) {
  auto parsed = parse_import_link(text);
  auto* url = std::get_if<std::string>(&parsed);
  if (!url) return;
  app.state->pending_link.set(*url);
  app.shell->emit("tuq://link", Json(*url));
  app.shell->show_window();
}

void on_deep_link_urls(const AppHandle& app, std::string_view payload) {
  auto doc = json_parse(payload);
  if (!doc || !doc->is_array()) return;
  std::vector<std::string> urls;
  for (const Json& item : *doc) {
    if (!item.is_string()) return;
    auto url = url_parse(item.get_ref<const std::string&>());
    if (!url) return;
    urls.push_back(url->href());
  }
  for (const std::string& url : urls) handle_deep_link(app, url);
}

void on_second_instance(const AppHandle& app, const Args& args) {
  // The deep-link facility looks first: a lone argument of our scheme is announced as a new
  // link, as a link opened by the desktop would be.
  if (args.size() == 2) {
    auto url = url_parse(args[1]);
    if (url && url->scheme == deep_link_scheme) {
      on_deep_link_urls(app, json_compact(Json::array({url->href()})));
    }
  }
  if (auto link = deep_link_arg(args)) {
    handle_deep_link(app, *link);
  } else {
    app.shell->show_window();
  }
}

}  // namespace tuq
