// The tray icon: a StatusNotifierItem of our own on the session bus, with its menu exported
// over com.canonical.dbusmenu by libdbusmenu-glib. A left click ("Activate") shows the window
// and the host opens the menu on a right click. The item registers once each time a
// StatusNotifierWatcher appears; while there is none, a classic system-tray icon stands in.
// Menu and tooltip changes update the exported objects in place.
#include <libdbusmenu-glib/dbusmenu-glib.h>

#include <array>
#include <filesystem>
#include <system_error>

#include "desktop/desktop.hpp"

namespace tuq {

namespace {

// Used for the export, for every signal and in the registration with the watcher; the host finds
// the item only if all three agree.
constexpr const char* item_path = "/StatusNotifierItem";
// The menu server exports here and the item's "Menu" property points the host to the same path.
constexpr const char* menu_path = "/MenuBar";
constexpr const char* item_interface = "org.kde.StatusNotifierItem";
// Serves both as the bus name that is watched and as the interface of the registration call.
constexpr const char* watcher_name = "org.kde.StatusNotifierWatcher";
// Each menu entry, exported or classic, carries its id under this key, so one handler per kind can
// serve all entries.
constexpr const char* item_id_key = "tuq-item-id";

// GDBus accepts only the methods and properties declared here. Each property needs a branch in
// property() that returns exactly the type given here, and since all are read-only no setter is
// needed.
constexpr const char* item_xml = R"xml(<node>
  <interface name="org.kde.StatusNotifierItem">
    <property name="Category" type="s" access="read"/>
    <property name="Id" type="s" access="read"/>
    <property name="Title" type="s" access="read"/>
    <property name="Status" type="s" access="read"/>
    <property name="WindowId" type="i" access="read"/>
    <property name="IconName" type="s" access="read"/>
    <property name="IconThemePath" type="s" access="read"/>
    <property name="IconPixmap" type="a(iiay)" access="read"/>
    <property name="OverlayIconName" type="s" access="read"/>
    <property name="OverlayIconPixmap" type="a(iiay)" access="read"/>
    <property name="AttentionIconName" type="s" access="read"/>
    <property name="AttentionIconPixmap" type="a(iiay)" access="read"/>
    <property name="AttentionMovieName" type="s" access="read"/>
    <property name="ToolTip" type="(sa(iiay)ss)" access="read"/>
    <property name="ItemIsMenu" type="b" access="read"/>
    <property name="Menu" type="o" access="read"/>
    <method name="ContextMenu"><arg name="x" type="i" direction="in"/><arg name="y" type="i" direction="in"/></method>
    <method name="Activate"><arg name="x" type="i" direction="in"/><arg name="y" type="i" direction="in"/></method>
    <method name="SecondaryActivate"><arg name="x" type="i" direction="in"/><arg name="y" type="i" direction="in"/></method>
    <method name="Scroll"><arg name="delta" type="i" direction="in"/><arg name="orientation" type="s" direction="in"/></method>
    <signal name="NewTitle"/>
    <signal name="NewIcon"/>
    <signal name="NewAttentionIcon"/>
    <signal name="NewOverlayIcon"/>
    <signal name="NewToolTip"/>
    <signal name="NewStatus"><arg name="status" type="s"/></signal>
  </interface>
</node>)xml";

// An empty array has no element to take its type from, so the type is given explicitly.
GVariant* no_pixmaps() { return g_variant_new_array(G_VARIANT_TYPE("(iiay)"), nullptr, 0); }

// Keeps two faces of one tray entry: the exported item with its dbusmenu tree, and a classic GTK
// icon with a GTK menu. Both are kept up to date all the time, so either can take over when a
// watcher comes or goes. The setters may be called from any thread and pass their work to the main
// thread, where all the state below is used.
class StatusNotifierIcon final : public TrayIcon {
 public:
  StatusNotifierIcon(Desktop& desktop, std::string id, std::string icon_name, std::string theme_path,
                     std::string tooltip)
      : desktop_(desktop),
        id_(std::move(id)),
        icon_name_(std::move(icon_name)),
        theme_path_(std::move(theme_path)),
        tooltip_(std::move(tooltip)) {}

  // The menu moves into the job because the caller's copy may be gone when it runs. Jobs run in
  // the order of the calls, so the last menu set is the one that stays.
  void set_menu(TrayMenu menu) override {
    run_on_main([this, menu = std::move(menu)] { apply_menu(menu); });
  }

  void set_tooltip(std::string text) override {
    run_on_main([this, text = std::move(text)] { apply_tooltip(text); });
  }

  // Main thread only, once: exports the item and its menu and starts watching for a watcher.
  std::optional<std::string> start(const TrayMenu& menu) {
    // Comes first because it creates root_, which the menu server needs below, and the GTK menu,
    // which the classic icon needs even without a bus.
    apply_menu(menu);
    bus_ = g_application_get_dbus_connection(G_APPLICATION(desktop_.application));
    if (!bus_) {
      show_fallback(true);  // no session bus: only the classic icon can be shown
      return std::nullopt;
    }
    GError* error = nullptr;
    GDBusNodeInfo* node = g_dbus_node_info_new_for_xml(item_xml, &error);
    if (!node) return take_error(error);
    // The empty slot is the property setter.
    static const GDBusInterfaceVTable vtable{on_method, on_get_property, nullptr, {}};
    registration_ = g_dbus_connection_register_object(bus_, item_path, node->interfaces[0], &vtable, this,
                                                      nullptr, &error);
    // The registration keeps its own reference to the interface. Releasing the node before the
    // check covers success and failure alike.
    g_dbus_node_info_unref(node);
    // GDBus returns 0 when the registration fails, and real ids are above 0.
    if (!registration_) return take_error(error);

    server_ = dbusmenu_server_new(menu_path);
    dbusmenu_server_set_root(server_, root_);
    // Watching starts last, so that the item and its menu are already exported when a watcher
    // sends a host to them. One of the two callbacks also runs for the state at the start, so
    // without a watcher the classic icon appears without further code here.
    g_bus_watch_name_on_connection(bus_, watcher_name, G_BUS_NAME_WATCHER_FLAGS_NONE, on_watcher_appeared,
                                   on_watcher_vanished, this, nullptr);
    return std::nullopt;
  }

 private:
  // Takes ownership of the error: the text is copied before the error is freed.
  static std::string take_error(GError* error) {
    std::string text = error ? error->message : "cannot create the tray icon";
    if (error) g_error_free(error);
    return text;
  }

  // Labels change in place; only a different set of items replaces them.
  void apply_menu(const TrayMenu& menu) {
    // Made once and kept. Later changes replace only the children, so the root given to the menu
    // server stays the right one.
    if (!root_) {
      root_ = dbusmenu_menuitem_new();
      fallback_menu_ = GTK_MENU(gtk_menu_new());
      // A new widget's reference is floating and no container takes this menu, so it is claimed
      // here.
      g_object_ref_sink(fallback_menu_);
    }
    bool same_items = items_.size() == menu.size();
    // Ids are compared by position, and the size test before it keeps ids_[i] in range. New texts
    // for the same ids keep the items; the same ids in another order, such as a, b becoming b, a,
    // rebuild them.
    for (size_t i = 0; same_items && i < menu.size(); ++i) same_items = ids_[i] == menu[i].id;
    if (!same_items) {
      for (DbusmenuMenuitem* item : items_) dbusmenu_menuitem_child_delete(root_, item);
      gtk_container_foreach(GTK_CONTAINER(fallback_menu_), [](GtkWidget* w, gpointer) { gtk_widget_destroy(w); },
                            nullptr);
      items_.clear();
      fallback_items_.clear();
      ids_.clear();
      for (const TrayMenuItem& entry : menu) {
        DbusmenuMenuitem* item = dbusmenu_menuitem_new();
        // The item owns a copy of the id and frees it with itself, as `entry` belongs to the
        // caller's menu.
        g_object_set_data_full(G_OBJECT(item), item_id_key, g_strdup(entry.id.c_str()), g_free);
        g_signal_connect(item, DBUSMENU_MENUITEM_SIGNAL_ITEM_ACTIVATED, G_CALLBACK(on_item_activated), this);
        dbusmenu_menuitem_child_append(root_, item);
        items_.push_back(item);

        GtkWidget* fallback = gtk_menu_item_new();
        g_object_set_data_full(G_OBJECT(fallback), item_id_key, g_strdup(entry.id.c_str()), g_free);
        g_signal_connect(fallback, "activate", G_CALLBACK(on_fallback_item), this);
        gtk_menu_shell_append(GTK_MENU_SHELL(fallback_menu_), fallback);
        gtk_widget_show(fallback);
        fallback_items_.push_back(fallback);
        // Each entry adds one element to all three lists, so index i means the same entry in each
        // of them and in `menu`.
        ids_.push_back(entry.id);
      }
    }
    // Runs after a rebuild too, since new items are created without a label.
    for (size_t i = 0; i < menu.size(); ++i) {
      const char* text = menu[i].text.c_str();
      // An unchanged label is not set again, which spares the host an update. g_strcmp0 accepts
      // the null that a new item returns and counts it as different.
      if (g_strcmp0(dbusmenu_menuitem_property_get(items_[i], DBUSMENU_MENUITEM_PROP_LABEL), text) != 0) {
        dbusmenu_menuitem_property_set(items_[i], DBUSMENU_MENUITEM_PROP_LABEL, text);
      }
      gtk_menu_item_set_label(GTK_MENU_ITEM(fallback_items_[i]), text);
    }
  }

  void apply_tooltip(const std::string& text) {
    // A repeated text causes no signals, so the caller may set the tooltip as often as it likes.
    if (text == tooltip_) return;
    tooltip_ = text;
    // The title carries the same text for hosts that show the title on hover.
    emit("NewTitle");
    // These signals carry no value: the host reads the property again, so tooltip_ had to be
    // stored before they are sent.
    emit("NewToolTip");
    G_GNUC_BEGIN_IGNORE_DEPRECATIONS
    if (fallback_) gtk_status_icon_set_title(fallback_, tooltip_.c_str());
    G_GNUC_END_IGNORE_DEPRECATIONS
  }

  void emit(const char* signal) {
    // Without an export nobody can be listening. A change made before that is not lost, because
    // property() reads tooltip_ at the time of the request.
    if (!bus_ || !registration_) return;
    g_dbus_connection_emit_signal(bus_, nullptr, item_path, item_interface, signal, nullptr, nullptr);
  }

  // Both menus end here, so a choice has the same effect whichever icon is showing. Choices are
  // ignored while there is no state to act on.
  void activate_item(const char* id) {
    if (id && desktop_.state) on_tray_menu_event(desktop_.app, id, desktop_.commands.quit);
  }

  // Builds a fresh value from the current fields at each request. Null means an unknown name,
  // which on_get_property turns into a D-Bus error.
  GVariant* property(const char* name) const {
    const std::string_view key(name);
    if (key == "Category") return g_variant_new_string("ApplicationStatus");
    if (key == "Id") return g_variant_new_string(id_.c_str());
    if (key == "Title") return g_variant_new_string(tooltip_.c_str());
    if (key == "Status") return g_variant_new_string("Active");
    if (key == "WindowId") return g_variant_new_int32(0);
    if (key == "IconName") return g_variant_new_string(icon_name_.c_str());
    if (key == "IconThemePath") return g_variant_new_string(theme_path_.c_str());
    // No pixels are sent; with these arrays empty the host has to load the icon by its name.
    if (key == "IconPixmap" || key == "OverlayIconPixmap" || key == "AttentionIconPixmap") return no_pixmaps();
    if (key == "OverlayIconName" || key == "AttentionIconName" || key == "AttentionMovieName") {
      return g_variant_new_string("");
    }
    if (key == "ToolTip") {
      // The "@" takes a ready-made value for the pixmap array. The fields are icon name, pixmaps,
      // title and description; our text is the title and the description stays empty.
      return g_variant_new("(s@a(iiay)ss)", icon_name_.c_str(), no_pixmaps(), tooltip_.c_str(), "");
    }
    // With true, a host would open the menu on a left click too and "Activate" would not arrive.
    if (key == "ItemIsMenu") return g_variant_new_boolean(FALSE);
    if (key == "Menu") return g_variant_new_object_path(menu_path);
    return nullptr;
  }

  // The classic icon is created the first time it is wanted and then only shown or hidden. Hiding
  // it before that does nothing, so a desktop whose watcher accepts the item never gets one.
  void show_fallback(bool visible) {
    G_GNUC_BEGIN_IGNORE_DEPRECATIONS
    if (!fallback_ && visible) {
      fallback_ = gtk_status_icon_new_from_icon_name(icon_name_.c_str());
      gtk_status_icon_set_title(fallback_, tooltip_.c_str());
      g_signal_connect(fallback_, "activate", G_CALLBACK(on_fallback_activate), this);
      g_signal_connect(fallback_, "popup-menu", G_CALLBACK(on_fallback_popup), this);
    }
    if (fallback_) gtk_status_icon_set_visible(fallback_, visible);
    G_GNUC_END_IGNORE_DEPRECATIONS
  }

  // ---- D-Bus callbacks (main thread: the connection dispatches in the main context) ----

  static void on_method(GDBusConnection*, const char*, const char*, const char*, const char* method, GVariant*,
                        GDBusMethodInvocation* invocation, gpointer data) {
    auto* self = static_cast<StatusNotifierIcon*>(data);
    // A left click shows the window; the host opens the exported menu on a right click itself.
    // ContextMenu, SecondaryActivate and Scroll change nothing.
    if (g_strcmp0(method, "Activate") == 0) show_main_window(self->desktop_);
    // Every method is answered, also those that do nothing; otherwise the host would wait until
    // its call times out. Null stands for an empty reply.
    g_dbus_method_invocation_return_value(invocation, nullptr);
  }

  static GVariant* on_get_property(GDBusConnection*, const char*, const char*, const char*, const char* name,
                                   GError** error, gpointer data) {
    GVariant* value = static_cast<StatusNotifierIcon*>(data)->property(name);
    // GDBus expects an error whenever the getter returns null.
    if (!value) g_set_error(error, G_DBUS_ERROR, G_DBUS_ERROR_UNKNOWN_PROPERTY, "no property %s", name);
    return value;
  }

  // Runs for each new watcher, as after a restart of the panel, because a new one knows nothing of
  // earlier registrations.
  static void on_watcher_appeared(GDBusConnection* bus, const char*, const char* owner, gpointer data) {
    auto* self = static_cast<StatusNotifierIcon*>(data);
    // The classic icon goes before the reply is in, so the two do not show side by side;
    // on_registered brings it back if the call fails.
    self->show_fallback(false);
    // Addressed to the owner's unique name, so the call reaches the very watcher that was
    // announced, even if the name changes hands meanwhile. The -1 stands for the default timeout.
    g_dbus_connection_call(bus, owner, "/StatusNotifierWatcher", watcher_name, "RegisterStatusNotifierItem",
                           g_variant_new("(s)", item_path), nullptr, G_DBUS_CALL_FLAGS_NONE, -1, nullptr,
                           on_registered, self);
  }

  static void on_registered(GObject* bus, GAsyncResult* result, gpointer data) {
    // The reason of a failure is not asked for, since any failure leads to the classic icon.
    GVariant* reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(bus), result, nullptr);
    if (reply) {
      g_variant_unref(reply);
    } else {
      static_cast<StatusNotifierIcon*>(data)->show_fallback(true);  // a watcher that refuses the item
    }
  }

  // Also called at the start when no watcher is on the bus, not only when one leaves.
  static void on_watcher_vanished(GDBusConnection*, const char*, gpointer data) {
    static_cast<StatusNotifierIcon*>(data)->show_fallback(true);
  }

  static void on_item_activated(DbusmenuMenuitem* item, guint, gpointer data) {
    static_cast<StatusNotifierIcon*>(data)->activate_item(
        static_cast<const char*>(g_object_get_data(G_OBJECT(item), item_id_key)));
  }

  static void on_fallback_item(GtkMenuItem* item, gpointer data) {
    static_cast<StatusNotifierIcon*>(data)->activate_item(
        static_cast<const char*>(g_object_get_data(G_OBJECT(item), item_id_key)));
  }

  static void on_fallback_activate(GtkStatusIcon*, gpointer data) {
    show_main_window(static_cast<StatusNotifierIcon*>(data)->desktop_);
  }

  static void on_fallback_popup(GtkStatusIcon* icon, guint button, guint time, gpointer data) {
    auto* self = static_cast<StatusNotifierIcon*>(data);
    G_GNUC_BEGIN_IGNORE_DEPRECATIONS
    gtk_menu_popup(self->fallback_menu_, nullptr, nullptr, gtk_status_icon_position_menu, icon, button, time);
    G_GNUC_END_IGNORE_DEPRECATIONS
  }

  Desktop& desktop_;
  const std::string id_;
  const std::string icon_name_;
  const std::string theme_path_;
  // The one source for the item's "Title" and "ToolTip" and for the classic icon's title.
  std::string tooltip_;

  // Borrowed from the application and not released here; null without a session bus.
  GDBusConnection* bus_ = nullptr;
  // 0 until the item is exported, which emit() uses as its test.
  guint registration_ = 0;
  DbusmenuServer* server_ = nullptr;
  DbusmenuMenuitem* root_ = nullptr;
  // Runs parallel to ids_ and fallback_items_; apply_menu clears and fills the three together.
  std::vector<DbusmenuMenuitem*> items_;
  std::vector<std::string> ids_;

  // Null until show_fallback(true) is first called.
  GtkStatusIcon* fallback_ = nullptr;
  GtkMenu* fallback_menu_ = nullptr;
  std::vector<GtkWidget*> fallback_items_;
};

}  // namespace

// The factory keeps a reference to the Desktop, which must therefore outlive it and the icons it
// makes.
TrayIconFactory status_notifier_factory(Desktop& desktop) {
  return [&desktop](const TrayMenu& menu, std::string_view tooltip)
             -> std::variant<std::shared_ptr<TrayIcon>, std::string> {
    const std::string& name = desktop.context->package_name;
    // For the package "tuq-vpn" this gives "tuq-vpn-tray".
    const std::string icon_name = name + "-tray";
    // Installed icons come from the icon theme; a build tree keeps them next to the executable.
    std::error_code ec;
    // A build tree would have icons/tuq-vpn-tray.png here. If that file is missing or cannot be
    // examined, the theme path stays empty and the host searches its own themes; the error code
    // keeps the test from throwing.
    const std::filesystem::path icons = resource_dir() / "icons";
    const std::string theme_path =
        std::filesystem::is_regular_file(icons / (icon_name + ".png"), ec) ? icons.string() : std::string();
    auto icon = std::make_shared<StatusNotifierIcon>(desktop, name, icon_name, theme_path, std::string(tooltip));
    // Only a failed export ends up as an error text. A missing session bus does not, as start()
    // then settles for the classic icon.
    if (auto error = icon->start(menu)) return *error;
    return icon;
  };
}

}  // namespace tuq
