// The clipboard facility: plain text of the CLIPBOARD selection.
#include "desktop/desktop.hpp"

namespace tuq {

namespace {

using TextDone = std::function<void(std::optional<std::string>)>;

void on_text(GtkClipboard*, const gchar* text, gpointer data) {
  std::unique_ptr<TextDone> done(static_cast<TextDone*>(data));
  (*done)(text ? std::optional<std::string>(text) : std::nullopt);
}

}  // namespace

void clipboard_read_text(std::function<void(std::optional<std::string>)> done) {
  GtkClipboard* clipboard = gtk_clipboard_get(GDK_SELECTION_CLIPBOARD);
  gtk_clipboard_request_text(clipboard, on_text, new TextDone(std::move(done)));
}

void clipboard_write_text(const std::string& text) {
  GtkClipboard* clipboard = gtk_clipboard_get(GDK_SELECTION_CLIPBOARD);
  gtk_clipboard_set_text(clipboard, text.data(), static_cast<gint>(text.size()));
  // A clipboard manager, where there is one, keeps the text after the client has ended.
  gtk_clipboard_set_can_store(clipboard, nullptr, 0);
}

}  // namespace tuq
