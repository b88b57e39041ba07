// The opener facility: URLs and folders go to the desktop's default handler. What may be
// opened is decided before this (opener_url_admitted, opener_path_admitted).
#include "desktop/desktop.hpp"

namespace tuq {

std::optional<std::string> open_uri(const std::string& uri) {
  GError* error = nullptr;
  if (g_app_info_launch_default_for_uri(uri.c_str(), nullptr, &error)) return std::nullopt;
  std::string text = error ? error->message : "cannot open";
  g_clear_error(&error);
  return text;
}

std::optional<std::string> open_folder(const std::string& path) {
  GError* error = nullptr;
  char* uri = g_filename_to_uri(path.c_str(), nullptr, &error);
  if (!uri) {
    std::string text = error ? error->message : "cannot open";
    g_clear_error(&error);
    return text;
  }
  auto result = open_uri(uri);
  g_free(uri);
  return result;
}

}  // namespace tuq
