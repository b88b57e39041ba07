// The shell facilities the page calls itself, checked against the context's permission list
// and the opener's scopes before anything runs.
#include <string>

#include "desktop/desktop.hpp"
#include "tuq/text.hpp"

namespace tuq {

namespace {

// A text argument; the refusal has the same form as a command's.
std::optional<std::string> text_arg(std::string_view facility, const Json& args, std::string_view key,
                                    const Answer& answer) {
  // Calling find on something that is not an object would fail, so the end iterator stands in for
  // it here and the next test asks is_object() again before it trusts the iterator.
  auto it = args.is_object() ? args.find(std::string(key)) : args.end();
  std::string reason;
  if (!args.is_object() || it == args.end()) {
    reason = "command " + std::string(facility) + " missing required key " + std::string(key);
  } else if (!it->is_string()) {
    reason = invalid_type_text(*it, "a string");
  } else {
    return it->get<std::string>();
  }
  // The refusal is sent from here, so a caller that gets no value must return without answering
  // again. A call of opener.open_url with {} gets "invalid args `url` for command
  // `opener.open_url`: command opener.open_url missing required key url".
  answer(CommandResult::failure("invalid args `" + std::string(key) + "` for command `" +
                                std::string(facility) + "`: " + reason));
  return std::nullopt;
}

// The jobs report failure as a text and success as none; this turns either into the page's answer.
CommandResult done_or(const std::optional<std::string>& error) {
  return error ? CommandResult::failure(*error) : CommandResult::success();
}

}  // namespace

void dispatch_facility(Desktop& desktop, std::string_view name, const Json& args, Answer answer) {
  // A name off the list gets the same text as a name without a branch below, so the page cannot
  // tell the two apart.
  if (!desktop.context->allows_facility(name)) {
    answer(CommandResult::failure(command_not_found_text(name)));
    return;
  }

  if (name == "clipboard.read_text") {
    // The callback holds its own copy of the answer, as it may run after this function has
    // returned. A clipboard without text is answered with null, not with a failure.
    clipboard_read_text([answer](std::optional<std::string> text) {
      answer(CommandResult::success(text ? Json(utf8_lossy(*text)) : Json()));
    });
  } else if (name == "clipboard.write_text") {
    auto text = text_arg(name, args, "text", answer);
    if (!text) return;
    clipboard_write_text(*text);
    answer(CommandResult::success());
  } else if (name == "opener.open_url") {
    auto url = text_arg(name, args, "url", answer);
    if (!url) return;
    auto admitted = opener_url_admitted(*url);
    if (!admitted) {
      answer(CommandResult::failure("Not allowed to open url " + utf8_lossy(*url)));
      return;
    }
    // Opens the URL that the scope check returned, not the text the page sent.
    answer(done_or(open_uri(*admitted)));
  } else if (name == "opener.open_path") {
    auto path = text_arg(name, args, "path", answer);
    if (!path) return;
    // Until set-up has stored the state there is no data folder to compare with, so every path is
    // refused.
    if (!desktop.state || !opener_path_admitted(*path, desktop.state->data_dir.string())) {
      answer(CommandResult::failure("Not allowed to open path " + utf8_lossy(*path)));
      return;
    }
    // The folder comes from the state; the page's own string only had to pass the check.
    answer(done_or(open_folder(desktop.state->data_dir.string())));
  } else if (name == "notification.is_permission_granted") {
    answer(CommandResult::success(true));
  } else if (name == "notification.request_permission") {
    answer(CommandResult::success("granted"));
  } else if (name == "notification.show") {
    // The arguments are read one after the other, so when both are missing only the title is
    // reported and the call still gets a single answer.
    auto title = text_arg(name, args, "title", answer);
    if (!title) return;
    auto body = text_arg(name, args, "body", answer);
    if (!body) return;
    answer(done_or(show_notification(*title, *body)));
  } else if (name == "autostart.is_enabled") {
    answer(CommandResult::success(autostart_enabled(autostart_entry_path(*desktop.context))));
  } else if (name == "autostart.enable") {
    answer(done_or(autostart_enable(autostart_entry_path(*desktop.context),
                                    autostart_entry_text(*desktop.context, executable_path()))));
  } else if (name == "autostart.disable") {
    answer(done_or(autostart_disable(autostart_entry_path(*desktop.context))));
  } else if (name == "dialog.open_file") {
    open_file_dialog(desktop.window, [answer](std::optional<std::string> path) {
      answer(CommandResult::success(path ? Json(utf8_lossy(*path)) : Json()));
    });
  } else if (name == "process.restart") {
    // No answer: the page goes away with this process.
    desktop.restart = true;
    // Ends the main loop; the flag is set before it so that it is in place when the loop has
    // ended.
    g_application_quit(G_APPLICATION(desktop.application));
  } else {
    // Reached when the permission list admits a name that has no branch here.
    answer(CommandResult::failure(command_not_found_text(name)));
  }
}

}  // namespace tuq
