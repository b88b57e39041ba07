// The notification facility through libnotify. The desktop has no per-application permission
// for notifications, so the page's permission check and request are always granted.
#include <libnotify/notify.h>

#include "desktop/desktop.hpp"

namespace tuq {

void notifications_init(const std::string& app_name) { notify_init(app_name.c_str()); }

std::optional<std::string> show_notification(const std::string& title, const std::string& body) {
  NotifyNotification* n = notify_notification_new(title.c_str(), body.c_str(), "tuq-vpn");
  GError* error = nullptr;
  const bool shown = notify_notification_show(n, &error);
  g_object_unref(n);
  if (shown) return std::nullopt;
  std::string text = error ? error->message : "notification failed";
  g_clear_error(&error);
  return text;
}

}  // namespace tuq
