/*
 * Serves the embedded interface files under the custom scheme. A request whose full URI lies under
 * bundle_origin is answered with the decoded entry for its path, a type chosen from its extension
 * and the content security policy header. Any other request, or a path with no entry that decodes,
 * finishes with a not-found error.
 */
#include "platform/gtk/bundle_scheme.hpp"

#include "platform/bundle.hpp"
#include "platform/gtk/gobject_ptr.hpp"

#include <optional>
#include <string>

namespace brackwen::shell {

namespace {

void serve_bundle(WebKitURISchemeRequest* request, gpointer) {
    // A request without a path is looked up as an empty one.
    std::string path = webkit_uri_scheme_request_get_path(request) ? webkit_uri_scheme_request_get_path(request) : "";
    std::string uri = webkit_uri_scheme_request_get_uri(request);
    std::optional<std::string> body;
    if (is_bundle_uri(uri)) body = bundle::read(bundle::embedded(), path);
    if (!body) {
        GError* error = g_error_new(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "Not found: %s", path.c_str());
        webkit_uri_scheme_request_finish_error(request, error);
        g_error_free(error);
        return;
    }
    auto size = static_cast<gint64>(body->size());
    // The decoded string moves onto the heap and the GBytes takes it over, deleting it with its
    // last reference, so the body is not copied again.
    auto* bytes = new std::string(std::move(*body));
    GBytesPtr data(g_bytes_new_with_free_func(bytes->data(), bytes->size(),
                                              [](gpointer p) { delete static_cast<std::string*>(p); }, bytes));
    GObjectPtr<GInputStream> stream(g_memory_input_stream_new_from_bytes(data.get()));
    GObjectPtr<WebKitURISchemeResponse> response(webkit_uri_scheme_response_new(stream.get(), size));
    webkit_uri_scheme_response_set_content_type(response.get(), std::string(bundle::mime_type(path)).c_str());
    SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
    soup_message_headers_append(headers, "Content-Security-Policy",
                                std::string(bundle::content_security_policy).c_str());
    webkit_uri_scheme_response_set_http_headers(response.get(), headers); // takes the headers
    webkit_uri_scheme_request_finish_with_response(request, response.get());
}

} // namespace

bool is_bundle_uri(std::string_view uri) {
    return uri.starts_with(bundle_origin) && uri.size() > bundle_origin.size() && uri[bundle_origin.size()] == '/';
}

void register_bundle_scheme(WebKitWebContext* context) {
    std::string scheme(bundle_scheme);
    webkit_web_context_register_uri_scheme(context, scheme.c_str(), serve_bundle, nullptr, nullptr);
    webkit_security_manager_register_uri_scheme_as_secure(webkit_web_context_get_security_manager(context),
                                                          scheme.c_str());
}

} // namespace brackwen::shell
