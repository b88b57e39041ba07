// The page's origin: every request under the application's scheme is answered from the
// embedded table, and every answer carries the content security policy.
#include <libsoup/soup.h>

#include <string>

#include "desktop/assets.hpp"
#include "desktop/desktop.hpp"

namespace tuq {

namespace {

void finish(WebKitURISchemeRequest* request, const Desktop& desktop, guint status, const char* reason,
            std::string_view mime, std::string body) {
  // The bytes are copied, so `body` may go away while WebKit is still reading the stream.
  GBytes* bytes = g_bytes_new(body.data(), body.size());
  GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
  // The stream holds its own reference to the bytes, as the response later does to the stream;
  // each local one is dropped once handed on.
  g_bytes_unref(bytes);
  WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(stream, static_cast<gint64>(body.size()));
  g_object_unref(stream);
  webkit_uri_scheme_response_set_status(response, status, reason);
  webkit_uri_scheme_response_set_content_type(response, std::string(mime).c_str());
  // The header list replaces the response's headers, content type included.
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  soup_message_headers_append(headers, "Content-Type", std::string(mime).c_str());
  soup_message_headers_append(headers, "Content-Security-Policy", desktop.context->csp.c_str());
  soup_message_headers_append(headers, "X-Content-Type-Options", "nosniff");
  // The response takes over the header list, so it is not freed here.
  webkit_uri_scheme_response_set_http_headers(response, headers);
  webkit_uri_scheme_request_finish_with_response(request, response);
  g_object_unref(response);
}

void on_request(WebKitURISchemeRequest* request, gpointer data) {
  const auto& desktop = *static_cast<const Desktop*>(data);
  const char* uri = webkit_uri_scheme_request_get_uri(request);
  const char* path = webkit_uri_scheme_request_get_path(request);
  const std::string origin = desktop.context->origin() + "/";
  if (!uri || !path || !std::string_view(uri).starts_with(origin)) {
    finish(request, desktop, 404, "Not Found", "text/plain", "not found");
    return;
  }
  std::string_view wanted = path;
  // The bare origin serves the start page, as a web server would.
  if (wanted.empty() || wanted == "/") wanted = "/index.html";
  const EmbeddedAsset* asset = find_asset(wanted);
  // Stays empty both for a path that is not in the table and for an asset whose bytes cannot be
  // had; either way the page gets a 404.
  std::optional<std::string> bytes = asset ? asset_bytes(*asset) : std::nullopt;
  if (!bytes) {
    finish(request, desktop, 404, "Not Found", "text/plain", "not found");
    return;
  }
  finish(request, desktop, 200, "OK", asset->mime, std::move(*bytes));
}

}  // namespace

void register_app_scheme(Desktop& desktop, WebKitWebContext* context) {
  const char* scheme = desktop.context->scheme.c_str();
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(context);
  // WebKit then treats the page's origin like https, so it is not held to be insecure content.
  webkit_security_manager_register_uri_scheme_as_secure(security, scheme);
  webkit_security_manager_register_uri_scheme_as_cors_enabled(security, scheme);
  // The handler receives this plain pointer at every request and nothing releases it, so the
  // Desktop must outlive the web context.
  webkit_web_context_register_uri_scheme(context, scheme, on_request, &desktop, nullptr);
}

}  // namespace tuq
