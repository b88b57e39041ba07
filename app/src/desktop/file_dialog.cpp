// The dialog facility: the desktop's own file-open dialog for one file.
#include "desktop/desktop.hpp"

namespace tuq {

namespace {

using PathDone = std::function<void(std::optional<std::string>)>;

void on_response(GtkNativeDialog* dialog, gint response, gpointer data) {
  // Takes back the callback that open_file_dialog put on the heap, so it is freed when this
  // handler returns.
  std::unique_ptr<PathDone> done(static_cast<PathDone*>(data));
  std::optional<std::string> path;
  if (response == GTK_RESPONSE_ACCEPT) {
    if (char* file = gtk_file_chooser_get_filename(GTK_FILE_CHOOSER(dialog))) {
      // Copies the name, because GTK's buffer is freed on the next line.
      path = file;
      g_free(file);
    }
  }
  // Drops the reference from open_file_dialog, which kept the dialog alive until now.
  g_object_unref(dialog);
  (*done)(std::move(path));
}

}  // namespace

void open_file_dialog(GtkWindow* parent, std::function<void(std::optional<std::string>)> done) {
  GtkFileChooserNative* dialog =
      gtk_file_chooser_native_new(nullptr, parent, GTK_FILE_CHOOSER_ACTION_OPEN, nullptr, nullptr);
  gtk_file_chooser_set_select_multiple(GTK_FILE_CHOOSER(dialog), FALSE);
  gtk_native_dialog_set_modal(GTK_NATIVE_DIALOG(dialog), TRUE);
  // Showing the dialog does not wait for the user, so the callback must outlive this call.
  g_signal_connect(dialog, "response", G_CALLBACK(on_response), new PathDone(std::move(done)));
  gtk_native_dialog_show(GTK_NATIVE_DIALOG(dialog));
}

}  // namespace tuq
