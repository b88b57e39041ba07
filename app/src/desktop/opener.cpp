// The opener facility: URLs and folders go to the desktop's default handler. What may be
// opened is decided before this (opener_url_admitted, opener_path_admitted).
#include <gio/gdesktopappinfo.h>

#include "desktop/desktop.hpp"
#include "platform/file_modes.hpp"
#include "tuq/process_limits.hpp"

namespace tuq {

namespace {

void handler_child_setup(gpointer) {
  restore_inherited_umask();
  restore_inherited_open_file_limit();
}

GAppInfo* default_handler(const std::string& uri) {
  GAppInfo* info = nullptr;
  if (char* scheme = g_uri_parse_scheme(uri.c_str())) {
    info = g_app_info_get_default_for_uri_scheme(scheme);
    g_free(scheme);
  }
  if (!info) {
    GFile* file = g_file_new_for_uri(uri.c_str());
    info = g_file_query_default_handler(file, nullptr, nullptr);
    g_object_unref(file);
  }
  return info;
}

}  // namespace

std::optional<std::string> open_uri(const std::string& uri) {
  GError* error = nullptr;
  bool opened = false;
  // A browser or file manager started from here lives on as the user's own: it gets the umask
  // and the open-file limit the client was started with, not the client's own.
  GAppInfo* handler = default_handler(uri);
  if (handler && G_IS_DESKTOP_APP_INFO(handler)) {
    GList uris{const_cast<char*>(uri.c_str()), nullptr, nullptr};
    opened = g_desktop_app_info_launch_uris_as_manager(G_DESKTOP_APP_INFO(handler), &uris, nullptr,
                                                       G_SPAWN_SEARCH_PATH, handler_child_setup, nullptr,
                                                       nullptr, nullptr, &error);
  } else {
    opened = g_app_info_launch_default_for_uri(uri.c_str(), nullptr, &error);
  }
  if (handler) g_object_unref(handler);
  if (opened) return std::nullopt;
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
