// The tray icon as a StatusNotifierItem (libayatana-appindicator). Such an item has no tooltip
// and reports no left click: the tooltip text becomes the item's title, which hosts show on
// hover, activating the item opens its menu, and a middle click ("secondary activate") shows
// the window as a left click does elsewhere.
#include <libayatana-appindicator/app-indicator.h>

#include <filesystem>
#include <system_error>

#include "desktop/desktop.hpp"

namespace tuq {

namespace {

constexpr const char* item_id_key = "tuq-item-id";

void on_item_activate(GtkMenuItem* item, gpointer data) {
  auto& desktop = *static_cast<Desktop*>(data);
  const char* id = static_cast<const char*>(g_object_get_data(G_OBJECT(item), item_id_key));
  if (id && desktop.state) on_tray_menu_event(desktop.app, id, desktop.commands.quit);
}

class IndicatorIcon final : public TrayIcon {
 public:
  IndicatorIcon(Desktop& desktop, AppIndicator* indicator) : desktop_(desktop), indicator_(indicator) {}

  void set_menu(TrayMenu menu) override {
    run_on_main([this, menu = std::move(menu)] { apply_menu(menu); });
  }

  void set_tooltip(std::string text) override {
    run_on_main([this, text = std::move(text)] { app_indicator_set_title(indicator_, text.c_str()); });
  }

  // Main thread only.
  void apply_menu(const TrayMenu& menu) {
    GtkWidget* shell = gtk_menu_new();
    GtkWidget* show_item = nullptr;
    for (const TrayMenuItem& entry : menu) {
      GtkWidget* item = gtk_menu_item_new_with_label(entry.text.c_str());
      g_object_set_data_full(G_OBJECT(item), item_id_key, g_strdup(entry.id.c_str()), g_free);
      g_signal_connect(item, "activate", G_CALLBACK(on_item_activate), &desktop_);
      gtk_menu_shell_append(GTK_MENU_SHELL(shell), item);
      if (entry.id == "show") show_item = item;
    }
    gtk_widget_show_all(shell);
    app_indicator_set_menu(indicator_, GTK_MENU(shell));
    if (show_item) app_indicator_set_secondary_activate_target(indicator_, show_item);
  }

 private:
  Desktop& desktop_;
  AppIndicator* indicator_;
};

}  // namespace

TrayIconFactory appindicator_factory(Desktop& desktop) {
  return [&desktop](const TrayMenu& menu, std::string_view tooltip)
             -> std::variant<std::shared_ptr<TrayIcon>, std::string> {
    const std::string& name = desktop.context->package_name;
    const std::string icon_name = name + "-tray";
    AppIndicator* indicator =
        app_indicator_new(name.c_str(), icon_name.c_str(), APP_INDICATOR_CATEGORY_APPLICATION_STATUS);
    if (!indicator) return std::string("cannot create the tray icon");
    std::error_code ec;
    const std::filesystem::path icons = resource_dir() / "icons";
    if (std::filesystem::is_regular_file(icons / (icon_name + ".png"), ec)) {
      app_indicator_set_icon_theme_path(indicator, icons.c_str());
    }
    app_indicator_set_title(indicator, std::string(tooltip).c_str());
    auto icon = std::make_shared<IndicatorIcon>(desktop, indicator);
    icon->apply_menu(menu);
    app_indicator_set_status(indicator, APP_INDICATOR_STATUS_ACTIVE);
    return icon;
  };
}

}  // namespace tuq
