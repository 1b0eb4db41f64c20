#include "app_scheme.hpp"

#include <libsoup/soup.h>

#include <string>

#include "context/asset_table.hpp"
#include "context/serve.hpp"

namespace bench {
namespace {

ivlo::AssetServer& server() {
    static ivlo::AssetServer s(ivlo::embedded_assets());
    return s;
}

void serve(WebKitURISchemeRequest* request, gpointer) {
    const char* path = webkit_uri_scheme_request_get_path(request);
    fw::AssetResponse r = server().serve(path && *path ? path : "/");
    // GBytes borrows this memory without copying it, so the string stays on the heap until the
    // last reference to the bytes runs the deleter.
    auto* body = new std::string(std::move(r.body));
    GBytes* bytes = g_bytes_new_with_free_func(
        body->data(), body->size(), [](gpointer p) { delete static_cast<std::string*>(p); }, body);
    GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
    WebKitURISchemeResponse* resp = webkit_uri_scheme_response_new(stream, gint64(g_bytes_get_size(bytes)));
    webkit_uri_scheme_response_set_status(resp, guint(r.status), nullptr);
    SoupMessageHeaders* h = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
    for (const auto& [name, value] : r.headers) soup_message_headers_append(h, name.c_str(), value.c_str());
    webkit_uri_scheme_response_set_http_headers(resp, h);
    webkit_uri_scheme_response_set_content_type(resp, r.mime_type.c_str());
    webkit_uri_scheme_request_finish_with_response(request, resp);
    // Drops the local references only. The headers are not freed here because the response took
    // ownership of them.
    g_object_unref(resp);
    g_object_unref(stream);
    g_bytes_unref(bytes);
}

}  // namespace

void serve_app_scheme(WebKitWebContext* ctx) {
    webkit_web_context_register_uri_scheme(ctx, "app", serve, nullptr, nullptr);
    WebKitSecurityManager* sm = webkit_web_context_get_security_manager(ctx);
    webkit_security_manager_register_uri_scheme_as_secure(sm, "app");
    webkit_security_manager_register_uri_scheme_as_cors_enabled(sm, "app");
}

}  // namespace bench
