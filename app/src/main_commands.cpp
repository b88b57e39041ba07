// The page's command dispatcher: 23 names, their arguments read strictly, six commands
// answered at once on the calling thread and the others run as tasks.
#include <cmath>
#include <new>
#include <optional>
#include <string>
#include <utility>

#include "api.hpp"
#include "appupdate.hpp"
#include "core.hpp"
#include "main.hpp"
#include "ping.hpp"
#include "settings.hpp"
#include "subscription.hpp"
#include "tuq/links.hpp"
#include "tuq/text.hpp"

namespace tuq {

namespace {

// Reads one command's arguments; the first failure is kept as the shell's error text.
class ArgReader {
 public:
  // Keeps a view of the name and a reference to the arguments, so a reader must not outlive the
  // dispatch_command call that made it. The getters hand out copies, which tasks may keep.
  ArgReader(std::string_view command, const Json& args) : command_(command), args_(args) {}

  // Like the other getters built on required, this returns none only with error_ set, by this read
  // or an earlier one. A caller that got none may therefore dereference error().
  std::optional<std::string> text(std::string_view key) {
    const Json* v = required(key);
    if (!v) return std::nullopt;
    if (!v->is_string()) return type_error(key, *v, "a string"), std::nullopt;
    return v->get<std::string>();
  }

  std::optional<bool> boolean(std::string_view key) {
    const Json* v = required(key);
    if (!v) return std::nullopt;
    if (!v->is_boolean()) return type_error(key, *v, "a boolean"), std::nullopt;
    return v->get<bool>();
  }

  // One wrong item fails the whole list. The error carries the list's key but describes the item:
  // labels of ["a", 5] end in "invalid type: integer `5`, expected a string".
  std::optional<std::vector<std::string>> texts(std::string_view key) {
    const Json* v = required(key);
    if (!v) return std::nullopt;
    if (!v->is_array()) return type_error(key, *v, "a sequence"), std::nullopt;
    std::vector<std::string> out;
    for (const Json& item : *v) {
      if (!item.is_string()) return type_error(key, item, "a string"), std::nullopt;
      out.push_back(item.get<std::string>());
    }
    return out;
  }

  // A JSON object (serde's map).
  std::optional<Json> object(std::string_view key) {
    const Json* v = required(key);
    if (!v) return std::nullopt;
    if (!v->is_object()) return type_error(key, *v, "a map"), std::nullopt;
    return *v;
  }

  // Any JSON value, null included.
  std::optional<Json> value(std::string_view key) {
    // A key that is present with null yields a set optional holding null; none is left for a
    // missing key or an earlier failure.
    const Json* v = required(key);
    if (!v) return std::nullopt;
    return *v;
  }

  // Left out and null both count as absent; never an error.
  std::optional<Json> optional_value(std::string_view key) const {
    // Goes through find rather than required, so it neither records an error nor stops after one.
    const Json* v = find(key);
    if (!v || v->is_null()) return std::nullopt;
    return *v;
  }

  const std::optional<std::string>& error() const { return error_; }

 private:
  // Arguments that are not an object count as having no keys, so a required read reports a missing
  // key, not a wrong type. The pointer leads into args_ and lives as long as it does.
  const Json* find(std::string_view key) const {
    if (!args_.is_object()) return nullptr;
    auto it = args_.find(std::string(key));
    return it == args_.end() ? nullptr : &*it;
  }

  const Json* required(std::string_view key) {
    // After the first failure later reads stop here, so the kept message is that of the first bad
    // key in reading order. A dispatcher branch can thus read several keys and test them together
    // afterwards.
    if (error_) return nullptr;
    const Json* v = find(key);
    if (!v) {
      // With fail's prefix, find_link without its key gives "invalid args `text` for command
      // `find_link`: command find_link missing required key text".
      fail(key, "command " + std::string(command_) + " missing required key " + std::string(key));
    }
    return v;
  }

  void type_error(std::string_view key, const Json& v, std::string_view expected) {
    fail(key, invalid_type_text(v, expected));
  }

  void fail(std::string_view key, const std::string& reason) {
    error_ = "invalid args `" + std::string(key) + "` for command `" + std::string(command_) + "`: " + reason;
  }

  std::string_view command_;
  const Json& args_;
  std::optional<std::string> error_;
};

// The optional's presence decides: a set text is the error value, and none becomes a success whose
// value is null.
CommandResult from_error_text(const std::optional<std::string>& error) {
  return error ? CommandResult::failure(*error) : CommandResult::success();
}

CommandResult from_update(UpdateAnswer result) {
  if (auto* error = std::get_if<std::string>(&result)) return CommandResult::failure(std::move(*error));
  return CommandResult::success(std::get<Json>(std::move(result)));
}

// The same field carries the result and the error object; ok alone chooses the side of the answer.
CommandResult from_api(ApiResult result) {
  return result.ok ? CommandResult::success(std::move(result.value))
                   : CommandResult::failure(std::move(result.value));
}

// Turns a command's result into its answer; `no_memory` answers a command that ran out of
// memory on the way.
template <class F>
struct Converter {
  F convert;
  CommandResult (*no_memory)();
  template <class R>
  CommandResult operator()(R&& result) const {
    return convert(std::forward<R>(result));
  }
};
template <class F>
Converter(F, CommandResult (*)()) -> Converter<F>;

CommandResult plain_no_memory() { return CommandResult::failure("out of memory"); }
// The fetch's own text for it.
CommandResult sub_no_memory() { return CommandResult::failure("network: out of memory"); }
// Nothing was answered: code 0, as for a request without a response.
CommandResult api_no_memory() { return CommandResult::failure(api_error(0, "out_of_memory")); }

// Holds the handle in its own frame for as long as the command runs; `call` gets a reference
// to it, `convert` turns the command's result into the answer.
template <class Call, class Convert>
Task<> answered(AppHandle app, Call call, Convert convert, Answer answer) {
  std::optional<CommandResult> result;
  try {
    result = convert(co_await call(app));
  } catch (const std::bad_alloc&) {
    result.reset();
  }
  if (!result) result = convert.no_memory();
  answer(std::move(*result));
}

template <class Call, class Convert>
void start(const CommandContext& context, Call call, Convert convert, Answer answer) {
  // Everything the task needs is copied or moved into its frame here; the context is not
  // referenced after this call returns.
  spawn_task(context.app.executor,
             answered(context.app, std::move(call), std::move(convert), std::move(answer)));
}

std::string debug_quoted(std::string_view s) {
  // Debug form of a string: in double quotes, with the quote and backslash escaped.
  std::string out = "\"";
  for (char c : s) {
    // For example, a"b becomes "a\"b" with the outer quotes included.
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  out += '"';
  return out;
}

std::string number_text(const Json& v) {
  // Unsigned has to be tested first: is_number_integer is true for unsigned values too, and
  // reading one above the int64_t range as signed would print a wrong, negative number.
  if (v.is_number_unsigned()) return std::to_string(v.get<uint64_t>());
  if (v.is_number_integer()) return std::to_string(v.get<int64_t>());
  std::string text = Json(v.get<double>()).dump();
  // Keeps a floating point value from reading like an integer: bare digits get ".0", while 2.5 or
  // 1e+30 stay as they are.
  if (text.find_first_of(".eE") == std::string::npos) text += ".0";
  return text;
}

}  // namespace

std::string invalid_type_text(const Json& value, std::string_view expected) {
  std::string unexpected;
  if (value.is_null()) {
    unexpected = "null";
  } else if (value.is_boolean()) {
    unexpected = std::string("boolean `") + (value.get<bool>() ? "true" : "false") + "`";
  } else if (value.is_number_integer()) {
    // Must precede the is_number test, which integers pass as well.
    unexpected = "integer `" + number_text(value) + "`";
  } else if (value.is_number()) {
    unexpected = "floating point `" + number_text(value) + "`";
  } else if (value.is_string()) {
    // The text is made valid UTF-8 first because the message itself travels to the page as JSON.
    unexpected = "string " + debug_quoted(utf8_lossy(value.get_ref<const std::string&>()));
  } else if (value.is_array()) {
    unexpected = "sequence";
  } else {
    unexpected = "map";
  }
  return "invalid type: " + unexpected + ", expected " + std::string(expected);
}

std::string command_not_found_text(std::string_view name) {
  return "command " + utf8_lossy(name) + " not found";
}

std::string reply_envelope(const CommandResult& result) {
  // The text is not checked, so it must already be one complete JSON value; anything else would
  // break the whole reply. Such a result skips the Json envelope below.
  if (result.text) {
    std::string out = result.ok ? "{\"ok\":true,\"value\":" : "{\"ok\":false,\"error\":";
    // The extra byte is for the closing brace, so the two appends that follow need no reallocation
    // of a large answer.
    out.reserve(out.size() + result.text->size() + 1);
    out += *result.text;
    out += '}';
    return out;
  }
  Json envelope = Json::object();
  envelope["ok"] = result.ok;
  // The key is written even when the value is null, so a command without a result still replies
  // with "value":null.
  envelope[result.ok ? "value" : "error"] = result.value;
  return json_compact(envelope);
}

bool dispatch_command(const CommandContext& context, std::string_view name, const Json& args,
                      Answer answer) {
  const AppHandle& app = context.app;
  ArgReader read(name, args);
  auto bad_args = [&] { answer(CommandResult::failure(*read.error())); };
  const Converter core{[](const CoreResult& r) { return from_error_text(r); }, &plain_no_memory};
  const Converter sub{[](const SubResult& r) { return from_error_text(r); }, &sub_no_memory};
  const Converter api{&from_api, &api_no_memory};
  const Converter update{&from_update, &plain_no_memory};

  // ---- answered at once ----
  if (name == "snapshot") {
    std::optional<std::string> snapshot;
    try {
      snapshot = build_snapshot_text(*app.state);
    } catch (const std::bad_alloc&) {
    }
    answer(snapshot ? CommandResult::success_text(std::move(*snapshot)) : plain_no_memory());
  } else if (name == "data_dir") {
    answer(CommandResult::success(utf8_lossy(app.state->data_dir.string())));
  } else if (name == "quit_app") {
    answer(CommandResult::success());  // queued before the quit can end the loop
    context.quit();
  } else if (name == "find_link") {
    auto text = read.text("text");
    if (!text) return bad_args(), true;
    auto found = find_import_link(*text);
    answer(CommandResult::success(found ? Json(*found) : Json()));
  } else if (name == "take_pending_link") {
    auto link = app.state->pending_link.with([](std::optional<std::string>& p) { return std::exchange(p, std::nullopt); });
    answer(CommandResult::success(link ? Json(*link) : Json()));
  } else if (name == "set_tray_labels") {
    auto labels = read.texts("labels");
    if (!labels) return bad_args(), true;
    if (labels->size() == 4) {
      context.tray->labels.set({(*labels)[0], (*labels)[1], (*labels)[2], (*labels)[3]});
      refresh_tray(*context.tray, *app.state);
    }
    answer(CommandResult::success());

    // ---- connection engine ----
  } else if (name == "connect") {
    start(context, [](const AppHandle& a) { return cmd_connect(a); }, core, std::move(answer));
  } else if (name == "disconnect") {
    start(context, [](const AppHandle& a) { return cmd_disconnect(a); }, core, std::move(answer));
  } else if (name == "select_server") {
    auto id = read.text("id");
    if (!id) return bad_args(), true;
    start(context, [id = std::move(*id)](const AppHandle& a) { return cmd_select_server(a, id); },
          core, std::move(answer));
  } else if (name == "ping_all") {
    start(context, [](const AppHandle& a) { return ping_all(a); }, core, std::move(answer));
  } else if (name == "set_settings") {
    auto patch = read.object("patch");
    if (!patch) return bad_args(), true;
    start(context, [patch = std::move(*patch)](const AppHandle& a) { return set_settings(a, patch); },
          core, std::move(answer));

    // ---- subscription ----
  } else if (name == "refresh_subscription") {
    start(context, [](const AppHandle& a) { return refresh_subscription(a); }, sub, std::move(answer));
  } else if (name == "remove_subscription") {
    start(context, [](const AppHandle& a) { return remove_subscription(a); }, sub, std::move(answer));
  } else if (name == "add_subscription") {
    auto input = read.text("input");
    if (!input) return bad_args(), true;
    start(context, [input = std::move(*input)](const AppHandle& a) { return add_subscription(a, input); },
          sub, std::move(answer));
  } else if (name == "set_frozen") {
    auto frozen = read.boolean("frozen");
    if (!frozen) return bad_args(), true;
    start(context, [frozen = *frozen](const AppHandle& a) { return set_frozen(a, frozen); }, sub,
          std::move(answer));

    // ---- account ----
  } else if (name == "api_call" || name == "api_public") {
    auto method = read.text("method");
    auto path = read.text("path");
    if (!method || !path) return bad_args(), true;
    auto body = read.optional_value("body");
    const bool with_token = name == "api_call";
    start(context,
          [with_token, method = std::move(*method), path = std::move(*path),
           body = std::move(body)](const AppHandle& a) {
            return with_token ? api_call(a, method, path, body) : api_public(a, method, path, body);
          },
          api, std::move(answer));
  } else if (name == "api_sign_in") {
    auto path = read.text("path");
    auto body = read.value("body");
    if (!path || !body) return bad_args(), true;
    start(context,
          [path = std::move(*path), body = std::move(*body)](const AppHandle& a) {
            return api_sign_in(a, path, body);
          },
          api, std::move(answer));
  } else if (name == "api_sign_out") {
    start(context, [](const AppHandle& a) { return api_sign_out(a); }, api, std::move(answer));

    // ---- updates ----
  } else if (name == "prepare_update") {
    start(context, [](const AppHandle& a) { return prepare_update(a); }, update, std::move(answer));
  } else if (name == "update_check") {
    start(context, [p = context.pending](const AppHandle& a) { return update_check(a, p); }, update,
          std::move(answer));
  } else if (name == "update_download") {
    start(context, [p = context.pending](const AppHandle& a) { return update_download(a, p); }, update,
          std::move(answer));
  } else if (name == "update_install") {
    start(context, [p = context.pending](const AppHandle& a) { return update_install(a, p); }, update,
          std::move(answer));
  } else {
    return false;
  }
  return true;
}

}  // namespace tuq
