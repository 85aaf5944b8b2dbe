// Loaded by the web process. Messages for the page arrive here as one user
// message per batch, so terminal output reaches the page as the bytes it is:
// no base64 text and no script for the page to parse.
//
// A batch is "av": each item either "s", a message text the page module
// reads as it reads every other, "(uay)", a channel's output, or "(utt)",
// a channel's output lying in the shell's ring at (offset, length).
//
// The ring is memory the shell shares with us read-only ("brackwen.ring",
// its descriptor attached); we answer whether we mapped it, and the shell
// places output there only after a yes.
#include <webkit2/webkit-web-extension.h>

#include <gio/gunixfdlist.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>

namespace {

constexpr const char* deliver_name = "brackwen.deliver";
constexpr const char* ready_name = "brackwen.ready";
constexpr const char* ring_name = "brackwen.ring";
constexpr const char* ring_key = "brackwen-ring";

struct Ring {
    const guint8* memory = nullptr;
    gsize size = 0;
};

void unmap_ring(gpointer data) {
    auto* ring = static_cast<Ring*>(data);
    munmap(const_cast<guint8*>(ring->memory), ring->size);
    delete ring;
}

bool map_ring(WebKitWebPage* page, WebKitUserMessage* message) {
    GUnixFDList* fds = webkit_user_message_get_fd_list(message);
    if (!fds || g_unix_fd_list_get_length(fds) != 1) return false;
    int fd = g_unix_fd_list_get(fds, 0, nullptr);
    if (fd < 0) return false;
    struct stat st{};
    void* memory = MAP_FAILED;
    if (fstat(fd, &st) == 0 && st.st_size > 0)
        memory = mmap(nullptr, static_cast<size_t>(st.st_size), PROT_READ, MAP_SHARED, fd, 0);
    close(fd);
    if (memory == MAP_FAILED) return false;
    // Replaces (and unmaps) a ring this page had before.
    g_object_set_data_full(G_OBJECT(page), ring_key,
                           new Ring{static_cast<const guint8*>(memory), static_cast<gsize>(st.st_size)}, unmap_ring);
    return true;
}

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

JSCValue* deliver_bytes(JSCContext* context, JSCValue* fn, guint32 channel, const void* data, gsize size) {
    // One copy: JavaScriptCore keeps array memory in its own cage and
    // refuses to wrap the message's or the ring's.
    JSCValue* array = jsc_value_new_typed_array(context, JSC_TYPED_ARRAY_UINT8, size);
    gsize length = 0;
    if (size) memcpy(jsc_value_typed_array_get_data(array, &length), data, size);
    JSCValue* id = jsc_value_new_number(context, channel);
    JSCValue* result = jsc_value_function_call(fn, JSC_TYPE_VALUE, array, JSC_TYPE_VALUE, id, G_TYPE_NONE);
    g_object_unref(id);
    g_object_unref(array);
    return result;
}

void deliver_item(JSCContext* context, JSCValue* fn, const Ring* ring, GVariant* item) {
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
        result = deliver_bytes(context, fn, channel, data, size);
        g_variant_unref(bytes);
    } else if (g_variant_is_of_type(item, G_VARIANT_TYPE("(utt)"))) {
        guint32 channel = 0;
        guint64 offset = 0, size = 0;
        g_variant_get(item, "(utt)", &channel, &offset, &size);
        // Only what lies inside the mapping is read.
        if (ring && offset <= ring->size && size <= ring->size - offset)
            result = deliver_bytes(context, fn, channel, ring->memory + offset, size);
    }
    if (result) g_object_unref(result);
    // A listener's exception is the page's to report; it must not stop the batch.
    jsc_context_clear_exception(context);
}

gboolean on_user_message(WebKitWebPage* page, WebKitUserMessage* message, gpointer) {
    const char* name = webkit_user_message_get_name(message);
    if (g_strcmp0(name, ring_name) == 0) {
        webkit_user_message_send_reply(
            message, webkit_user_message_new(ring_name, g_variant_new_boolean(map_ring(page, message))));
        return TRUE;
    }
    if (g_strcmp0(name, deliver_name) != 0) return FALSE;
    const auto* ring = static_cast<const Ring*>(g_object_get_data(G_OBJECT(page), ring_key));
    GVariant* batch = webkit_user_message_get_parameters(message);
    JSCContext* context = webkit_frame_get_js_context(webkit_web_page_get_main_frame(page));
    JSCValue* fn = context ? dispatcher(context) : nullptr;
    if (fn && batch && g_variant_is_of_type(batch, G_VARIANT_TYPE("av"))) {
        GVariantIter iter;
        g_variant_iter_init(&iter, batch);
        while (GVariant* boxed = g_variant_iter_next_value(&iter)) {
            GVariant* item = g_variant_get_variant(boxed);
            deliver_item(context, fn, ring, item);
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
