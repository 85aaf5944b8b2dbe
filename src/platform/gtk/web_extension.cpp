// Loaded by the web process. Messages for the page arrive here as one user
// message per batch, so terminal output reaches the page as the bytes it is:
// no base64 text and no script for the page to parse.
//
// A batch is "av": each item either "s", a message text the page module
// reads as it reads every other, or "(uay)", a channel's output.
#include <webkit2/webkit-web-extension.h>

#include <cstring>

namespace {

constexpr const char* deliver_name = "brackwen.deliver";
constexpr const char* ready_name = "brackwen.ready";

// The page module listens for these events in the page's own world: text
// stays text, output comes as { channel, bytes }.
constexpr const char* dispatcher_source =
    "(function (item, channel) {"
    "  document.dispatchEvent(new CustomEvent('brackwen:message',"
    "    { detail: channel === undefined ? item : { channel, bytes: item } }));"
    "})";

// Made for each batch: a cached one would hold its context alive (a value
// keeps its context), and a few hundred small scripts per second cost nothing.
JSCValue* dispatcher(JSCContext* context) {
    JSCValue* fn = jsc_context_evaluate(context, dispatcher_source, -1);
    if (fn && jsc_value_is_function(fn)) return fn;
    if (fn) g_object_unref(fn);
    jsc_context_clear_exception(context);
    return nullptr;
}

void deliver_item(JSCContext* context, JSCValue* fn, GVariant* item) {
    JSCValue* result = nullptr;
    if (g_variant_is_of_type(item, G_VARIANT_TYPE_STRING)) {
        JSCValue* text = jsc_value_new_string(context, g_variant_get_string(item, nullptr));
        result = jsc_value_function_call(fn, JSC_TYPE_VALUE, text, G_TYPE_NONE);
        g_object_unref(text);
    } else if (g_variant_is_of_type(item, G_VARIANT_TYPE("(uay)"))) {
        guint32 channel = 0;
        GVariant* bytes = nullptr;
        g_variant_get(item, "(u@ay)", &channel, &bytes);
        gsize size = 0;
        const void* data = g_variant_get_fixed_array(bytes, &size, 1);
        // One copy: JavaScriptCore keeps array memory in its own cage and
        // refuses to wrap the message's.
        JSCValue* array = jsc_value_new_typed_array(context, JSC_TYPED_ARRAY_UINT8, size);
        gsize length = 0;
        if (size) memcpy(jsc_value_typed_array_get_data(array, &length), data, size);
        g_variant_unref(bytes);
        JSCValue* id = jsc_value_new_number(context, channel);
        result = jsc_value_function_call(fn, JSC_TYPE_VALUE, array, JSC_TYPE_VALUE, id, G_TYPE_NONE);
        g_object_unref(id);
        g_object_unref(array);
    }
    if (result) g_object_unref(result);
    // A listener's exception is the page's to report; it must not stop the batch.
    jsc_context_clear_exception(context);
}

gboolean on_user_message(WebKitWebPage* page, WebKitUserMessage* message, gpointer) {
    if (g_strcmp0(webkit_user_message_get_name(message), deliver_name) != 0) return FALSE;
    GVariant* batch = webkit_user_message_get_parameters(message);
    JSCContext* context = webkit_frame_get_js_context(webkit_web_page_get_main_frame(page));
    JSCValue* fn = context ? dispatcher(context) : nullptr;
    if (fn && batch && g_variant_is_of_type(batch, G_VARIANT_TYPE("av"))) {
        GVariantIter iter;
        g_variant_iter_init(&iter, batch);
        while (GVariant* boxed = g_variant_iter_next_value(&iter)) {
            GVariant* item = g_variant_get_variant(boxed);
            deliver_item(context, fn, item);
            g_variant_unref(item);
            g_variant_unref(boxed);
        }
    }
    if (fn) g_object_unref(fn);
    if (context) g_object_unref(context);
    // The reply tells the shell the batch is off its hands, run or not.
    webkit_user_message_send_reply(message, webkit_user_message_new(deliver_name, nullptr));
    return TRUE;
}

void on_page_created(WebKitWebExtension*, WebKitWebPage* page, gpointer) {
    g_signal_connect(page, "user-message-received", G_CALLBACK(on_user_message), nullptr);
    webkit_web_page_send_message_to_view(page, webkit_user_message_new(ready_name, nullptr), nullptr, nullptr,
                                         nullptr);
}

} // namespace

extern "C" G_MODULE_EXPORT void webkit_web_extension_initialize(WebKitWebExtension* extension) {
    g_signal_connect(extension, "page-created", G_CALLBACK(on_page_created), nullptr);
}
