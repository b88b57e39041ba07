// The page's channel to the native side: a script message handler with reply named "tuq".
// Both directions carry JSON texts, since WebKit does not keep object key order.
#include <memory>
#include <string>

#include "desktop/desktop.hpp"

namespace tuq {

namespace {

constexpr const char* handler_name = "tuq";

// One page call waiting for its answer. The answer may come from any thread; the reply is
// always made on the main thread, and exactly once.
class PendingReply {
 public:
  PendingReply(WebKitScriptMessageReply* reply, JSCContext* js)
      : reply_(webkit_script_message_reply_ref(reply)), js_(JSC_CONTEXT(g_object_ref(js))) {}
  PendingReply(const PendingReply&) = delete;
  PendingReply& operator=(const PendingReply&) = delete;

  ~PendingReply() {
    // A task that ended without answering still settles the page's promise.
    auto* reply = reply_;
    auto* js = js_;
    const bool answered = answered_;
    run_on_main([reply, js, answered] {
      if (!answered) send(reply, js, reply_envelope(CommandResult::failure("bridge: no answer")));
      webkit_script_message_reply_unref(reply);
      g_object_unref(js);
    });
  }

  // Main thread only.
  void answer(const std::string& envelope) {
    if (answered_) return;
    answered_ = true;
    send(reply_, js_, envelope);
  }

 private:
  static void send(WebKitScriptMessageReply* reply, JSCContext* js, const std::string& envelope) {
    JSCValue* value = jsc_value_new_string(js, envelope.c_str());
    webkit_script_message_reply_return_value(reply, value);
    g_object_unref(value);
  }

  WebKitScriptMessageReply* reply_;
  JSCContext* js_;
  bool answered_ = false;
};

Answer make_answer(WebKitScriptMessageReply* reply, JSCContext* js) {
  auto pending = std::make_shared<PendingReply>(reply, js);
  return [pending](CommandResult result) {
    run_on_main([pending, envelope = reply_envelope(result)] { pending->answer(envelope); });
  };
}

gboolean on_message(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply,
                    gpointer data) {
  auto& desktop = *static_cast<Desktop*>(data);
  Answer answer = make_answer(reply, jsc_value_get_context(value));

  std::optional<Json> request;
  if (jsc_value_is_string(value)) {
    char* text = jsc_value_to_string(value);
    request = json_parse(text ? text : "");
    g_free(text);
  }
  const Json* kind = nullptr;
  const Json* name = nullptr;
  if (request && request->is_object()) {
    auto k = request->find("kind");
    auto n = request->find("name");
    if (k != request->end() && k->is_string()) kind = &*k;
    if (n != request->end() && n->is_string()) name = &*n;
  }
  if (!kind || !name) {
    answer(CommandResult::failure("bridge: bad request"));
    return TRUE;
  }
  Json args = Json::object();
  if (auto a = request->find("args"); a != request->end()) args = *a;
  const std::string& command = name->get_ref<const std::string&>();

  if (*kind == "command") {
    if (!desktop.state) {
      answer(CommandResult::failure("bridge: not ready"));
    } else if (!dispatch_command(desktop.commands, command, args, answer)) {
      answer(CommandResult::failure(command_not_found_text(command)));
    }
  } else if (*kind == "facility") {
    dispatch_facility(desktop, command, args, std::move(answer));
  } else {
    answer(CommandResult::failure("bridge: bad request"));
  }
  return TRUE;
}

}  // namespace

void register_bridge(Desktop& desktop, WebKitUserContentManager* manager) {
  g_signal_connect(manager, (std::string("script-message-with-reply-received::") + handler_name).c_str(),
                   G_CALLBACK(on_message), &desktop);
  webkit_user_content_manager_register_script_message_handler_with_reply(manager, handler_name, nullptr);
}

}  // namespace tuq
