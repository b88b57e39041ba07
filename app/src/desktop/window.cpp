// The window "main" and its web view: created hidden at start, shown, hidden and shown again,
// never destroyed while the process runs.
#include <cstdlib>
#include <filesystem>
#include <string>
#include <system_error>

#include "desktop/desktop.hpp"

namespace tuq {

namespace {

// Only the page's own origin is ever shown; links out go through the opener facility.
gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                          gpointer data) {
  // Several signal handlers here receive the Desktop as a plain pointer, so it must stay at the
  // same address for as long as the view, the window or the web context can emit signals.
  auto* desktop = static_cast<Desktop*>(data);
  if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION) {
    auto* action = webkit_navigation_policy_decision_get_navigation_action(
        WEBKIT_NAVIGATION_POLICY_DECISION(decision));
    const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
    const std::string origin = desktop->context->origin() + "/";
    // A missing address is refused too, and it must be tested first because a string_view cannot
    // be built from a null pointer.
    if (!uri || !std::string_view(uri).starts_with(origin)) {
      webkit_policy_decision_ignore(decision);
      return TRUE;
    }
  } else if (type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
    // A request for a new window is refused whatever its address, so a link cannot open a second
    // view even on the page's own origin.
    webkit_policy_decision_ignore(decision);
    return TRUE;
  }
  // FALSE leaves the decision to WebKit's default handling. That covers navigations that passed
  // the check above, and resource responses.
  return FALSE;
}

gboolean on_context_menu(WebKitWebView*, WebKitContextMenu*, GdkEvent*, WebKitHitTestResult*, gpointer) {
  return TRUE;  // no browser menu over the application
}

// The reload brings a new document without the presence attribute. Its load then ends in
// on_load_changed, which sends the attribute again.
void on_web_process_terminated(WebKitWebView* view, WebKitWebProcessTerminationReason, gpointer) {
  // The page keeps no state of its own: a reload gets everything back from the snapshot.
  webkit_web_view_reload(view);
}

// A driver session gets the one existing view instead of a new one. This relies on
// create_main_window having built that view with "is-controlled-by-automation" set.
WebKitWebView* on_automation_create_view(WebKitAutomationSession*, gpointer data) {
  return static_cast<Desktop*>(data)->view;
}

// The name has to be set while this signal is being handled, since the driver matches it against
// the requested browser when the session is created. The session keeps its own reference to the
// info, so the local one is dropped.
void on_automation_started(WebKitWebContext*, WebKitAutomationSession* session, gpointer data) {
  auto* desktop = static_cast<Desktop*>(data);
  WebKitApplicationInfo* info = webkit_application_info_new();
  webkit_application_info_set_name(info, desktop->context->package_name.c_str());
  webkit_automation_session_set_application_info(session, info);
  webkit_application_info_unref(info);
  g_signal_connect(session, "create-web-view", G_CALLBACK(on_automation_create_view), desktop);
}

// What the page's styles see of the window: "hidden" (unmapped or iconified), "inactive" (shown,
// not the focused window) or "active"; the page pauses its animations unless "active".
const char* window_presence(GtkWindow* window) {
  if (!gtk_widget_get_mapped(GTK_WIDGET(window))) return "hidden";
  GdkWindow* gdk = gtk_widget_get_window(GTK_WIDGET(window));
  // The GdkWindow does not exist until the widget is realized, hence the null test. An iconified
  // window can still count as mapped, so its state is looked at separately.
  if (gdk && (gdk_window_get_state(gdk) & (GDK_WINDOW_STATE_ICONIFIED | GDK_WINDOW_STATE_WITHDRAWN))) return "hidden";
  return gtk_window_is_active(window) ? "active" : "inactive";
}

// Sends the presence to the page only when it differs from the last one sent, because one change
// of the window can raise several signals. With "again" set it is sent regardless, which a freshly
// loaded document needs.
void tell_page_presence(Desktop& desktop, bool again) {
  if (!desktop.view || !desktop.window) return;
  const char* presence = window_presence(desktop.window);
  if (!again && desktop.presence == presence) return;
  desktop.presence = presence;
  // The presence is one of three fixed words without quotes, so it can stand in the script without
  // escaping.
  const std::string script = std::string("document.documentElement.dataset.window = '") + presence + "'";
  webkit_web_view_evaluate_javascript(desktop.view, script.data(), static_cast<gssize>(script.size()), nullptr,
                                      nullptr, nullptr, nullptr, nullptr);
}

// Connected with the swapped form, so the Desktop arrives as the first argument and whatever else
// the signal passes is ignored.
void on_presence_changed(Desktop* desktop) { tell_page_presence(*desktop, false); }

gboolean on_window_state_event(GtkWidget*, GdkEventWindowState*, gpointer data) {
  tell_page_presence(*static_cast<Desktop*>(data), false);
  // FALSE lets GTK go on with its own handling of the event.
  return FALSE;
}

void on_load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer data) {
  // Earlier load events are passed over: a script run before the new document is in place would
  // set the attribute on the old one.
  if (event == WEBKIT_LOAD_FINISHED) tell_page_presence(*static_cast<Desktop*>(data), true);
}

// Accelerated compositing (on software GL where there is no GPU) costs the web process tens of
// megabytes and delays the first frame; this page needs none of it. TUQ_GPU=1 gives WebKit's choice.
bool gpu_compositing() {
  // Just the exact text "1" turns it on; "true" or "yes" count the same as an unset variable.
  const char* value = std::getenv("TUQ_GPU");
  return value && std::string_view(value) == "1";
}

// With the base "/home/u/.cache" and the identifier "a.b" the result is
// "/home/u/.cache/a.b/webview". The data and cache folders differ only in their base.
std::string web_data_dir(const Desktop& desktop, const char* base) {
  return std::string(base) + "/" + desktop.context->identifier + "/webview";
}

}  // namespace

void create_main_window(Desktop& desktop) {
  const AppContext& ctx = *desktop.context;
  const WindowConfig& cfg = ctx.window;

  // Installed icons come from the icon theme; a build tree keeps them next to the executable.
  std::error_code ec;
  const std::filesystem::path icons = resource_dir() / "icons";
  // The form with an error code reports a missing or unreadable folder as false instead of
  // throwing.
  if (std::filesystem::is_directory(icons / "hicolor", ec)) {
    gtk_icon_theme_append_search_path(gtk_icon_theme_get_default(), icons.c_str());
  }
  gtk_window_set_default_icon_name(ctx.package_name.c_str());

  // The temporary path strings live until the end of this statement, long enough for the
  // constructor to copy them.
  WebKitWebsiteDataManager* data = webkit_website_data_manager_new(
      "base-data-directory", web_data_dir(desktop, g_get_user_data_dir()).c_str(), "base-cache-directory",
      web_data_dir(desktop, g_get_user_cache_dir()).c_str(), nullptr);
  WebKitWebContext* web_context = webkit_web_context_new_with_website_data_manager(data);
  g_object_unref(data);
  // One page from memory, no browsing history: the smallest caches (no page cache either).
  webkit_web_context_set_cache_model(web_context, WEBKIT_CACHE_MODEL_DOCUMENT_VIEWER);
  // The scheme has to be known to the context before the page is loaded from it at the end of this
  // function.
  register_app_scheme(desktop, web_context);
  if (desktop.automation) {
    webkit_web_context_set_automation_allowed(web_context, TRUE);
    g_signal_connect(web_context, "automation-started", G_CALLBACK(on_automation_started), &desktop);
  }

  // A view takes its content manager and context at construction and cannot change them later, so
  // both are prepared before the view is made.
  WebKitUserContentManager* content = webkit_user_content_manager_new();
  register_bridge(desktop, content);

  WebKitSettings* settings = webkit_settings_new_with_settings(
      "enable-developer-extras", FALSE, "javascript-can-access-clipboard", FALSE,
      "javascript-can-open-windows-automatically", FALSE, "allow-file-access-from-file-urls", FALSE,
      "allow-universal-access-from-file-urls", FALSE, "enable-back-forward-navigation-gestures", FALSE,
      nullptr);
  if (!gpu_compositing()) {
    webkit_settings_set_hardware_acceleration_policy(settings, WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
  }

  // A new view carries a floating reference, which the window takes over in gtk_container_add
  // below. The Desktop then holds a plain pointer that stays valid as long as the window keeps the
  // view.
  desktop.view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", web_context,
                                              "user-content-manager", content, "settings", settings,
                                              "is-controlled-by-automation", desktop.automation ? TRUE : FALSE,
                                              nullptr));
  // The view holds its own references to these three objects, so the local ones can go.
  g_object_unref(settings);
  g_object_unref(content);
  g_object_unref(web_context);

  // Channels from 0 to 255 become fractions from 0 to 1; 51, for example, becomes 0.2.
  GdkRGBA background{cfg.background[0] / 255.0, cfg.background[1] / 255.0, cfg.background[2] / 255.0,
                     cfg.background[3] / 255.0};
  webkit_web_view_set_background_color(desktop.view, &background);
  g_signal_connect(desktop.view, "decide-policy", G_CALLBACK(on_decide_policy), &desktop);
  g_signal_connect(desktop.view, "context-menu", G_CALLBACK(on_context_menu), nullptr);
  g_signal_connect(desktop.view, "web-process-terminated", G_CALLBACK(on_web_process_terminated), nullptr);
  g_signal_connect(desktop.view, "load-changed", G_CALLBACK(on_load_changed), &desktop);

  desktop.window = GTK_WINDOW(gtk_application_window_new(desktop.application));
  gtk_window_set_title(desktop.window, cfg.title.c_str());
  gtk_window_set_default_size(desktop.window, cfg.width, cfg.height);
  GdkGeometry hints{};
  hints.min_width = cfg.min_width;
  hints.min_height = cfg.min_height;
  // Only the minimum size is flagged as set, so the zeros in the other fields of the hints have no
  // effect.
  gtk_window_set_geometry_hints(desktop.window, nullptr, &hints, GDK_HINT_MIN_SIZE);
  if (cfg.centred) gtk_window_set_position(desktop.window, GTK_WIN_POS_CENTER);

  // The window's own background shows before the page has painted anything.
  char css[96];
  // Each channel becomes two hex digits: 18, 20, 24 gives "#121418". The alpha value is left out
  // here, unlike in the view's own background.
  g_snprintf(css, sizeof css, "window { background-color: #%02x%02x%02x; }", cfg.background[0],
             cfg.background[1], cfg.background[2]);
  GtkCssProvider* provider = gtk_css_provider_new();
  gtk_css_provider_load_from_data(provider, css, -1, nullptr);
  // A provider added to a single style context styles that widget alone, so the rule does not
  // reach other windows.
  gtk_style_context_add_provider(gtk_widget_get_style_context(GTK_WIDGET(desktop.window)),
                                 GTK_STYLE_PROVIDER(provider), GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
  g_object_unref(provider);

  for (const char* signal : {"map", "unmap", "notify::is-active"}) {
    g_signal_connect_swapped(desktop.window, signal, G_CALLBACK(on_presence_changed), &desktop);
  }
  g_signal_connect(desktop.window, "window-state-event", G_CALLBACK(on_window_state_event), &desktop);

  gtk_container_add(GTK_CONTAINER(desktop.window), GTK_WIDGET(desktop.view));
  // show_main_window shows just the window itself, so its child has to be made visible here.
  // Nothing appears on screen until the window is shown.
  gtk_widget_show(GTK_WIDGET(desktop.view));
  // Loading comes last, when the scheme, the bridge and the signal handlers are all in place, so
  // the first navigation already passes through on_decide_policy.
  webkit_web_view_load_uri(desktop.view, ctx.page_url().c_str());
}

void show_main_window(Desktop& desktop) {
  if (!desktop.window) return;
  // An iconified window has to be restored as well as shown; presenting it then raises it and asks
  // for the focus.
  gtk_window_deiconify(desktop.window);
  gtk_widget_show(GTK_WIDGET(desktop.window));
  gtk_window_present(desktop.window);
}

void set_window_theme(Desktop& desktop, std::string_view theme) {
  if (!desktop.window) return;
  GtkSettings* settings = gtk_settings_get_default();
  if (!settings) return;
  // The system's preference is read once, before the first write, because the same property is
  // overwritten below. If the system is dark and "light" is chosen, a later read would return
  // FALSE and the system's own choice would be lost.
  if (!desktop.system_prefers_dark) {
    gboolean dark = FALSE;
    g_object_get(settings, "gtk-application-prefer-dark-theme", &dark, nullptr);
    desktop.system_prefers_dark = dark != FALSE;
  }
  // Every name other than "dark" and "light" falls back to the remembered system preference.
  const bool dark = theme == "dark" ? true : theme == "light" ? false : *desktop.system_prefers_dark;
  g_object_set(settings, "gtk-application-prefer-dark-theme", dark ? TRUE : FALSE, nullptr);
}

// The payload is inserted as it stands, so the caller must pass valid JSON. The event "state" with
// the payload {"a":1} becomes {"event":"state","payload":{"a":1}}. An event that comes before the
// page has defined its handler is dropped, as the script tests for the function first.
void deliver_event(Desktop& desktop, std::string_view event, std::string_view payload_json) {
  if (!desktop.view) return;
  std::string message = "{\"event\":";
  message += Json(std::string(event)).dump();
  message += ",\"payload\":";
  message += payload_json;
  message += "}";
  // The page parses the text itself, so the payload keeps its key order.
  std::string script = "window.__tuq_event && window.__tuq_event(";
  // Dumping the whole message as a JSON string yields a quoted and escaped literal that the script
  // can hold as an argument. Invalid UTF-8 in the payload is replaced instead of raising an
  // exception.
  script += Json(std::move(message)).dump(-1, ' ', false, Json::error_handler_t::replace);
  script += ")";
  // With no callback given, the script's result and any error in it are discarded.
  webkit_web_view_evaluate_javascript(desktop.view, script.data(), static_cast<gssize>(script.size()),
                                      nullptr, nullptr, nullptr, nullptr, nullptr);
}

}  // namespace tuq
