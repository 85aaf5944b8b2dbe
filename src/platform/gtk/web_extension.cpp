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
//
// Beside the ring comes the quick way: a socket of packets, each a
// channel's small output (a u32 channel, then its bytes). Its source runs
// ahead of the web view's own messages, which in a flood reach us a frame
// late: a pane's echo went from 35 to 18 ms. Each packet is answered with a
// byte once the page has it; the shell sends nothing else of that channel
// until then, so the two ways never reorder a channel.
#include "bridge_output.hpp"
#include "core/unique_fd.hpp"
#include "platform/gtk/gobject_ptr.hpp"

#include <webkit2/webkit-web-extension.h>

#include <gio/gunixfdlist.h>
#include <glib-unix.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <optional>
#include <tuple>
#include <utility>
#include <vector>

namespace {

using brackwen::UniqueFd;
using brackwen::shell::GObjectPtr;
using brackwen::shell::GVariantPtr;

constexpr const char* deliver_name = "brackwen.deliver";
constexpr const char* ready_name = "brackwen.ready";
constexpr const char* ring_name = "brackwen.ring";
constexpr const char* ring_key = "brackwen-ring";
constexpr const char* quick_key = "brackwen-quick";
// Above what the shell sends by the quick way (a few KiB).
constexpr std::size_t quick_packet_limit = 64 * 1024;

struct Ring {
    const guint8* memory = nullptr;
    gsize size = 0;
};

void unmap_ring(gpointer data) {
    auto* ring = static_cast<Ring*>(data);
    munmap(const_cast<guint8*>(ring->memory), ring->size);
    delete ring;
}

bool map_ring(WebKitWebPage* page, GUnixFDList* fds) {
    UniqueFd fd(g_unix_fd_list_get(fds, 0, nullptr));
    if (!fd) return false;
    struct stat st{};
    void* memory = MAP_FAILED;
    if (fstat(fd.get(), &st) == 0 && st.st_size > 0)
        memory = mmap(nullptr, static_cast<size_t>(st.st_size), PROT_READ, MAP_SHARED, fd.get(), 0);
    fd.reset(); // the mapping stays without it
    if (memory == MAP_FAILED) return false;
    // Replaces (and unmaps) a ring this page had before.
    g_object_set_data_full(G_OBJECT(page), ring_key,
                           new Ring{static_cast<const guint8*>(memory), static_cast<gsize>(st.st_size)}, unmap_ring);
    return true;
}

// The page script (ui/bridge/output.js), made for each batch: a cached one
// would hold its context alive (a value keeps its context), and a few
// hundred small scripts per second cost nothing.
struct PageScript {
    GObjectPtr<JSCValue> take; // size -> a Uint8Array of that length to fill
    GObjectPtr<JSCValue> hand; // (text) or (bytes, channel)

    explicit PageScript(JSCContext* context) {
        GObjectPtr<JSCValue> script(jsc_context_evaluate(context, brackwen::shell::bridge_output_script, -1));
        if (script && jsc_value_is_object(script.get())) {
            take.reset(jsc_value_object_get_property(script.get(), "take"));
            hand.reset(jsc_value_object_get_property(script.get(), "hand"));
        }
        if (!ready()) jsc_context_clear_exception(context);
    }
    bool ready() const {
        return take && hand && jsc_value_is_function(take.get()) && jsc_value_is_function(hand.get());
    }
};

// A channel's output as one piece: where each part lies.
struct Output {
    guint32 channel = 0;
    std::vector<std::pair<const guint8*, gsize>> parts;
    gsize size = 0;
};

void deliver_output(JSCContext* context, const PageScript& page, const Output& output) {
    // One copy, into an array the page lends: JavaScriptCore keeps array
    // memory in its own cage and refuses to wrap the message's or the ring's.
    GObjectPtr<JSCValue> size(jsc_value_new_number(context, static_cast<double>(output.size)));
    GObjectPtr<JSCValue> array(jsc_value_function_call(page.take.get(), JSC_TYPE_VALUE, size.get(), G_TYPE_NONE));
    bool bytes = array && jsc_value_is_typed_array(array.get()) &&
                 jsc_value_typed_array_get_type(array.get()) == JSC_TYPED_ARRAY_UINT8;
    gsize length = 0;
    auto* data = bytes ? static_cast<guint8*>(jsc_value_typed_array_get_data(array.get(), &length)) : nullptr;
    // Exactly the length asked for; an empty array may have no memory at all.
    if (bytes && length == output.size && (data || output.size == 0)) {
        for (auto [part, n] : output.parts) {
            if (n == 0) continue; // an empty part may lie nowhere
            memcpy(data, part, n);
            data += n;
        }
        GObjectPtr<JSCValue> id(jsc_value_new_number(context, output.channel));
        GObjectPtr<JSCValue> result(jsc_value_function_call(page.hand.get(), JSC_TYPE_VALUE, array.get(),
                                                            JSC_TYPE_VALUE, id.get(), G_TYPE_NONE));
    }
    // A listener's exception is the page's to report; it must not stop the batch.
    jsc_context_clear_exception(context);
}

void deliver_text(JSCContext* context, const PageScript& page, const char* text) {
    GObjectPtr<JSCValue> value(jsc_value_new_string(context, text));
    GObjectPtr<JSCValue> result(jsc_value_function_call(page.hand.get(), JSC_TYPE_VALUE, value.get(), G_TYPE_NONE));
    jsc_context_clear_exception(context);
}

// The output an item carries, if any; what lies outside the ring is never read.
std::optional<std::tuple<guint32, const guint8*, gsize>> output_of(GVariant* item, const Ring* ring) {
    if (g_variant_is_of_type(item, G_VARIANT_TYPE("(uay)"))) {
        guint32 channel = 0;
        GVariant* bytes = nullptr;
        g_variant_get(item, "(u@ay)", &channel, &bytes);
        GVariantPtr held(bytes); // the item holds the bytes too
        gsize size = 0;
        const void* data = g_variant_get_fixed_array(bytes, &size, 1);
        return std::tuple{channel, static_cast<const guint8*>(data), size};
    }
    if (g_variant_is_of_type(item, G_VARIANT_TYPE("(utt)"))) {
        guint32 channel = 0;
        guint64 offset = 0, size = 0;
        g_variant_get(item, "(utt)", &channel, &offset, &size);
        if (ring && offset <= ring->size && size <= ring->size - offset)
            return std::tuple{channel, ring->memory + offset, static_cast<gsize>(size)};
    }
    return std::nullopt;
}

void deliver_batch(JSCContext* context, const PageScript& page, const Ring* ring, GVariant* batch) {
    std::vector<GVariantPtr> items;
    GVariantIter iter;
    g_variant_iter_init(&iter, batch);
    while (GVariant* next = g_variant_iter_next_value(&iter)) {
        GVariantPtr boxed(next);
        items.emplace_back(g_variant_get_variant(boxed.get()));
    }
    // A channel's pieces that follow each other reach the page as one.
    std::optional<Output> output;
    auto flush = [&] {
        if (output) deliver_output(context, page, *output);
        output.reset();
    };
    for (const auto& held : items) {
        GVariant* item = held.get();
        if (auto piece = output_of(item, ring)) {
            auto [channel, data, size] = *piece;
            if (output && output->channel != channel) flush();
            if (!output) output = Output{channel, {}, 0};
            output->parts.emplace_back(data, size);
            output->size += size;
        } else if (g_variant_is_of_type(item, G_VARIANT_TYPE_STRING)) {
            flush();
            deliver_text(context, page, g_variant_get_string(item, nullptr));
        }
    }
    flush();
}

struct Quick {
    WebKitWebPage* page; // owns this
    UniqueFd fd;
    GSource* source;
};

void end_quick(gpointer data) {
    auto* quick = static_cast<Quick*>(data);
    g_source_destroy(quick->source);
    g_source_unref(quick->source);
    delete quick; // its descriptor after the source that watched it
}

gboolean on_quick(gint fd, GIOCondition condition, gpointer data) {
    auto* quick = static_cast<Quick*>(data);
    static std::vector<guint8> packet(quick_packet_limit); // the main thread's alone
    GObjectPtr<JSCContext> context(webkit_frame_get_js_context(webkit_web_page_get_main_frame(quick->page)));
    std::optional<PageScript> script;
    bool closed = (condition & (G_IO_HUP | G_IO_ERR)) != 0;
    for (;;) {
        ssize_t n = recv(fd, packet.data(), packet.size(), MSG_DONTWAIT | MSG_TRUNC);
        if (n < 0 && errno == EINTR) continue;
        if (n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK)) closed = true;
        if (n <= 0) break;
        // A packet that did not fit or has no channel is answered, never half delivered.
        if (context && n >= 4 && static_cast<std::size_t>(n) <= packet.size()) {
            if (!script) script.emplace(context.get());
            if (script->ready()) {
                guint32 channel = 0;
                memcpy(&channel, packet.data(), sizeof channel);
                auto size = static_cast<gsize>(n) - sizeof channel;
                deliver_output(context.get(), *script, Output{channel, {{packet.data() + sizeof channel, size}}, size});
            }
        }
        const char taken = 1;
        if (send(fd, &taken, 1, MSG_DONTWAIT | MSG_NOSIGNAL) != 1) closed = true;
    }
    // The shell closed its end (a new page, or it is gone): so do we.
    if (closed) g_object_set_data(G_OBJECT(quick->page), quick_key, nullptr);
    return closed ? G_SOURCE_REMOVE : G_SOURCE_CONTINUE;
}

bool take_quick(WebKitWebPage* page, GUnixFDList* fds) {
    int fd = g_unix_fd_list_get(fds, 1, nullptr);
    if (fd < 0) return false;
    auto* quick =
        new Quick{page, UniqueFd(fd), g_unix_fd_source_new(fd, static_cast<GIOCondition>(G_IO_IN | G_IO_HUP | G_IO_ERR))};
    // Ahead of the web view's own messages and timers, which run at lower priorities.
    g_source_set_priority(quick->source, G_PRIORITY_DEFAULT);
    g_source_set_callback(quick->source, G_SOURCE_FUNC(on_quick), quick, nullptr);
    g_source_attach(quick->source, nullptr);
    // Replaces (and ends) the quick way this page had before.
    g_object_set_data_full(G_OBJECT(page), quick_key, quick, end_quick);
    return true;
}

gboolean on_user_message(WebKitWebPage* page, WebKitUserMessage* message, gpointer) {
    const char* name = webkit_user_message_get_name(message);
    if (g_strcmp0(name, ring_name) == 0) {
        GUnixFDList* fds = webkit_user_message_get_fd_list(message);
        int count = fds ? g_unix_fd_list_get_length(fds) : 0;
        bool mapped = count >= 1 && map_ring(page, fds);
        bool quick = count >= 2 && take_quick(page, fds);
        webkit_user_message_send_reply(message, webkit_user_message_new(ring_name, g_variant_new("(bb)", mapped, quick)));
        return TRUE;
    }
    if (g_strcmp0(name, deliver_name) != 0) return FALSE;
    const auto* ring = static_cast<const Ring*>(g_object_get_data(G_OBJECT(page), ring_key));
    GVariant* batch = webkit_user_message_get_parameters(message);
    GObjectPtr<JSCContext> context(webkit_frame_get_js_context(webkit_web_page_get_main_frame(page)));
    if (context && batch && g_variant_is_of_type(batch, G_VARIANT_TYPE("av"))) {
        PageScript script(context.get());
        if (script.ready()) deliver_batch(context.get(), script, ring, batch);
    }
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
    // JavaScriptCore lets its heap grow by the machine's RAM: with 24 GB a
    // terminal flood piled up 150-250 MB of the page's garbage (script and
    // DOM) before a collection, lifting the web process past 400 MiB. Sized as
    // if for 512 MiB it collects sooner, at the same speed. Set before the
    // page's engine starts; the user's own JSC_forceRAMSize holds.
    if (!g_getenv("JSC_forceRAMSize")) jsc_options_set_size("forceRAMSize", std::size_t{512} << 20);
    g_signal_connect(extension, "page-created", G_CALLBACK(on_page_created), nullptr);
}
