/*
 * Carries answers, events and channel output from any thread to the page in the web view. Callers
 * queue messages in a PageQueue that sits with its mutex in a shared Out record, and one drain is
 * posted for the main thread. The drain takes batch after batch until the queue hands back an
 * empty one. Each batch goes either as a user message of variants to the web-process extension,
 * with output placed in the shared ring once that is mapped, or as a script when no extension has
 * said it is ready. A batch's completion releases its ring space and marks it delivered, which may
 * post the next drain. When the extension reports ready, share_ring hands it the ring's read-only
 * descriptor and one end of a packet socket, the quick way, whose one-byte replies retire the
 * batches held in quick_in_flight, oldest first.
 */
#include "platform/gtk/page_output.hpp"

#include "core/error.hpp"
#include "platform/gtk/gobject_ptr.hpp"
#include "platform/gtk/page_bridge.hpp"
#include "platform/page_messages.hpp"
#include "platform/runtime.hpp"

#include <gio/gunixfdlist.h>
#include <glib-unix.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstdint>

namespace brackwen::shell {

namespace {

// Several times what may be in flight, so a batch rarely finds it too full
// to place its output whole (it then goes in the message itself).
constexpr std::size_t page_ring_size = 4 * 1024 * 1024;

} // namespace

// The back-pointer lets posted drains and WebKit completions reach this object; the destructor
// clears it under the mutex.
PageOutput::PageOutput() { out_->owner = this; }

PageOutput::~PageOutput() {
    // Disconnects first so no view signal reaches a destroyed object; a drain posted earlier or a
    // later completion then finds owner null and only updates the queue.
    if (view_) g_signal_handlers_disconnect_by_data(view_, this);
    std::lock_guard lock(out_->mutex);
    out_->owner = nullptr;
    close_quick(*out_);
}

void PageOutput::watch(WebKitWebView* view) {
    view_ = view;
    g_signal_connect(view_, "destroy", G_CALLBACK(+[](GtkWidget*, gpointer self) {
                         // Clearing view_ makes drain count later batches as delivered instead of
                         // sending them.
                         static_cast<PageOutput*>(self)->view_ = nullptr;
                     }),
                     this);
    // A new document or a lost web process holds no terminal output, whatever the page said last.
    g_signal_connect(view_, "load-changed", G_CALLBACK(+[](WebKitWebView*, WebKitLoadEvent event, gpointer self) {
                         // Only a committed load means the old document is replaced; earlier load
                         // events leave the page's state in place.
                         if (event == WEBKIT_LOAD_COMMITTED) static_cast<PageOutput*>(self)->forget_page();
                     }),
                     this);
    g_signal_connect(view_, "web-process-terminated",
                     G_CALLBACK(+[](WebKitWebView*, WebKitWebProcessTerminationReason, gpointer self) {
                         static_cast<PageOutput*>(self)->web_process_gone();
                     }),
                     this);
    g_signal_connect(view_, "user-message-received",
                     G_CALLBACK(+[](WebKitWebView*, WebKitUserMessage* message, gpointer self) -> gboolean {
                         // Returning FALSE for other names leaves them to other handlers.
                         if (g_strcmp0(webkit_user_message_get_name(message), page_ready_message) != 0) return FALSE;
                         static_cast<PageOutput*>(self)->page_ready();
                         return TRUE;
                     }),
                     this);
}

void PageOutput::web_process_gone() {
    forget_page();
    // A new web process says again whether it has the extension.
    std::lock_guard lock(out_->mutex);
    // The ring and quick way stay off until the next ready message, so no output is placed where
    // the new process cannot read it.
    out_->extension = false;
    out_->ring_shared = false;
    close_quick(*out_);
}

void PageOutput::page_ready() {
    {
        std::lock_guard lock(out_->mutex);
        out_->extension = true;
        // Until this page answers that it mapped the ring, output travels inside the messages.
        out_->ring_shared = false;
        close_quick(*out_);
        // A reply to an earlier page's share_ring carries the old generation and is ignored.
        ++out_->page_generation;
    }
    share_ring();
}

void PageOutput::urgent(std::string message_text) {
    std::unique_lock lock(out_->mutex);
    out_->queue.push_urgent(std::move(message_text));
    post_drain(lock);
}

void PageOutput::flow(PageItem item) {
    std::unique_lock lock(out_->mutex);
    out_->queue.push_flow(std::move(item));
    post_drain(lock);
}

// The caller must hold the mutex, which the lock parameter stands for. At most one drain is
// pending because of drain_posted. The posted function keeps Out alive through its own shared_ptr
// and unlocks before drain, which takes the non-recursive mutex itself.
void PageOutput::post_drain(std::unique_lock<std::mutex>&) {
    // While the page has enough on its way, completions drain instead.
    if (out_->drain_posted || !out_->queue.ready()) return;
    out_->drain_posted = true;
    Runtime::post_main([out = out_] {
        std::unique_lock lock(out->mutex);
        out->drain_posted = false;
        if (PageOutput* owner = out->owner) {
            lock.unlock();
            owner->drain();
        }
    });
}

void PageOutput::forget_page() {
    std::lock_guard lock(out_->mutex);
    out_->queue.forget_page();
}

std::uint64_t PageOutput::backlog(std::uint32_t channel) const {
    std::lock_guard lock(out_->mutex);
    return out_->queue.backlog(channel);
}

void PageOutput::set_page_backlog(std::uint32_t channel, std::uint64_t bytes) {
    std::lock_guard lock(out_->mutex);
    out_->queue.set_page_backlog(channel, bytes);
}

// Owns the batch until its completion; holding Out lets that completion run even after the
// PageOutput is destroyed.
struct PageOutput::Delivery {
    std::shared_ptr<Out> out;
    PageQueue::Batch batch;
    std::vector<std::size_t> ring_pieces; // where its output lies in the ring
};

// Runs from a WebKit completion: it frees the batch's ring space, tells the queue, then asks for
// another drain only if an owner remains.
void PageOutput::delivered(std::unique_ptr<Delivery> done) {
    Out& out = *done->out;
    std::unique_lock lock(out.mutex);
    for (auto offset : done->ring_pieces) out.ring->release(offset);
    out.queue.delivered(done->batch);
    if (out.owner) out.owner->post_drain(lock);
}

void PageOutput::drain() {
    // Batch after batch while the budget lasts; each one's completion (taken,
    // failed or dropped with the page) takes it off what is in flight.
    for (;;) {
        auto delivery = std::make_unique<Delivery>();
        delivery->out = out_;
        bool extension = false;
        bool ring = false;
        {
            std::lock_guard lock(out_->mutex);
            extension = out_->extension;
            ring = out_->ring_shared;
            // The quick way is tried only while its socket is open; a batch sent there is kept in
            // order in quick_in_flight until the extension's reply byte retires it.
            if (auto quick = out_->quick ? out_->queue.take_quick() : std::nullopt) {
                if (send_quick(*quick)) {
                    out_->quick_in_flight.push_back(std::move(*quick));
                    continue;
                }
                delivery->batch = std::move(*quick); // then the web view's way; its channel waits as for the quick
            } else {
                delivery->batch = out_->queue.take();
            }
            // An empty batch means nothing is ready within the queue's budget, so the loop ends.
            if (delivery->batch.items.empty()) return;
            if (!view_) {
                // No page to take it: what it carried is gone.
                out_->queue.delivered(delivery->batch);
                return;
            }
        }
        // Both flags were copied under the lock; the send itself runs outside it because it calls
        // into WebKit.
        if (extension)
            send_batch(std::move(delivery), ring);
        else
            run_batch(std::move(delivery));
    }
}

bool PageOutput::send_quick(PageQueue::Batch& batch) {
    // One packet: the channel, then its output (a few KiB at most).
    std::uint32_t channel = batch.items.front().channel;
    // The packet is the channel's four bytes in native order followed by every item's payload, so
    // channel 7 with "ab" and "c" makes a 7-byte packet; only the first item's channel is written.
    std::string packet(reinterpret_cast<const char*>(&channel), sizeof channel);
    for (const auto& item : batch.items) packet += item.payload;
    // MSG_DONTWAIT keeps a full socket from blocking the main thread, and MSG_NOSIGNAL turns a
    // closed peer into an error instead of SIGPIPE. A short or failed send leaves the batch whole
    // for the web view's way.
    ssize_t sent = send(out_->quick.get(), packet.data(), packet.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
    if (sent != static_cast<ssize_t>(packet.size())) return false;
    batch.items.clear(); // only its counts are needed until it is taken
    return true;
}

void PageOutput::open_quick(const std::shared_ptr<Out>& out, UniqueFd socket) {
    // Closing first counts whatever the previous socket still carried as delivered.
    close_quick(*out);
    int fd = socket.get();
    out->quick = std::move(socket);
    // The watch holds its own heap copy of the shared_ptr, deleted by the destroy notify, so Out
    // lives as long as the source does.
    out->quick_watch = g_unix_fd_add_full(
        G_PRIORITY_DEFAULT, fd, static_cast<GIOCondition>(G_IO_IN | G_IO_HUP | G_IO_ERR), on_quick_taken,
        new std::shared_ptr<Out>(out), +[](gpointer p) { delete static_cast<std::shared_ptr<Out>*>(p); });
    out->queue.set_quick_way(true);
}

void PageOutput::close_quick(Out& out) {
    if (!out.quick) return;
    // The source is removed before the descriptor closes so nothing watches a closed fd.
    if (out.quick_watch) g_source_remove(out.quick_watch);
    out.quick_watch = 0;
    out.quick.reset();
    out.queue.set_quick_way(false);
    // Gone with the page, or taken: either way no longer on its way.
    for (const auto& batch : out.quick_in_flight) out.queue.delivered(batch);
    out.quick_in_flight.clear();
}

gboolean PageOutput::on_quick_taken(gint fd, GIOCondition condition, gpointer data) {
    Out& out = **static_cast<std::shared_ptr<Out>*>(data);
    std::unique_lock lock(out.mutex);
    // The extension answers each packet with one of a byte once the page has it.
    bool closed = (condition & (G_IO_HUP | G_IO_ERR)) != 0;
    // Reads every reply byte waiting; each retires the oldest in-flight batch, and bytes with
    // nothing in flight are ignored. EINTR retries, EAGAIN ends the loop, while end of file or any
    // other error closes the way.
    for (;;) {
        char taken = 0;
        ssize_t n = recv(fd, &taken, sizeof taken, MSG_DONTWAIT);
        if (n > 0) {
            if (out.quick_in_flight.empty()) continue;
            out.queue.delivered(out.quick_in_flight.front());
            out.quick_in_flight.pop_front();
            continue;
        }
        if (n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)) closed = true;
        if (n < 0 && errno == EINTR) continue;
        break;
    }
    if (closed) {
        // Returning G_SOURCE_REMOVE removes the source, so the id is zeroed to keep close_quick
        // from removing it a second time.
        out.quick_watch = 0; // removed by returning so
        close_quick(out);
    }
    if (out.owner) out.owner->post_drain(lock);
    return closed ? G_SOURCE_REMOVE : G_SOURCE_CONTINUE;
}

void PageOutput::share_ring() {
    std::uint64_t generation = 0;
    UniqueFd fd;
    {
        std::lock_guard lock(out_->mutex);
        generation = out_->page_generation;
        try {
            // The ring is made once and kept for later pages; if it cannot be made, the ring and
            // quick way stay off.
            if (!out_->ring) out_->ring = std::make_unique<PageRing>(page_ring_size);
            fd = out_->ring->read_only_fd();
        } catch (const Error& e) {
            // Output then travels inside the messages, as it would without the ring.
            g_warning("%s", e.full_chain().c_str());
            return;
        }
    }
    // The quick way's two ends: ours, and the extension's beside the ring.
    UniqueFd quick, theirs;
    int ends[2];
    // If socketpair fails both ends stay empty, and the ring goes alone.
    if (socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, ends) == 0) {
        quick.reset(ends[0]);
        theirs.reset(ends[1]);
    }
    GObjectPtr<GUnixFDList> fds(g_unix_fd_list_new());
    bool added = g_unix_fd_list_append(fds.get(), fd.get(), nullptr) >= 0; // the list holds its own copy
    // Without the ring's descriptor nothing is sent and ring_shared stays false.
    if (!added) return;
    // Dropping our end when theirs cannot be attached keeps the reply from opening a way with no
    // peer.
    if (theirs && g_unix_fd_list_append(fds.get(), theirs.get(), nullptr) < 0) quick.reset();
    WebKitUserMessage* message = webkit_user_message_new_with_fd_list(page_ring_message, nullptr, fds.get());
    struct Asked {
        std::shared_ptr<Out> out;
        std::uint64_t generation;
        UniqueFd quick;
    };
    webkit_web_view_send_message_to_page(
        view_, message, nullptr,
        +[](GObject* view, GAsyncResult* result, gpointer data) {
            std::unique_ptr<Asked> asked(static_cast<Asked*>(data));
            GObjectPtr<WebKitUserMessage> reply(
                webkit_web_view_send_message_to_page_finish(WEBKIT_WEB_VIEW(view), result, nullptr));
            // (ring mapped, quick way taken)
            GVariant* answer = reply ? webkit_user_message_get_parameters(reply.get()) : nullptr;
            gboolean mapped = FALSE, quick = FALSE;
            // A missing reply or one of another type reads as neither mapped nor taken.
            if (answer && g_variant_is_of_type(answer, G_VARIANT_TYPE("(bb)")))
                g_variant_get(answer, "(bb)", &mapped, &quick);
            std::unique_lock lock(asked->out->mutex);
            if (asked->out->page_generation != asked->generation) return;
            if (mapped) asked->out->ring_shared = true;
            // Opens the quick way only if the extension took its end and ours still exists.
            if (quick && asked->quick) {
                open_quick(asked->out, std::move(asked->quick));
                if (asked->out->owner) asked->out->owner->post_drain(lock);
            }
        },
        new Asked{out_, generation, std::move(quick)});
}

void PageOutput::send_batch(std::unique_ptr<Delivery> delivery, bool ring) {
    GVariantBuilder builder;
    g_variant_builder_init(&builder, G_VARIANT_TYPE("av"));
    for (auto& item : delivery->batch.items) {
        GVariant* value = nullptr;
        std::optional<std::size_t> placed;
        // place may return nothing, for example when the ring is full; the item then goes as bytes
        // inside the message.
        if (item.data && ring) placed = out_->ring->place(as_bytes(item.payload));
        if (placed) {
            delivery->ring_pieces.push_back(*placed);
            value = g_variant_new("(utt)", item.channel, static_cast<guint64>(*placed),
                                  static_cast<guint64>(item.payload.size()));
        } else if (item.data) {
            // The message shares the bytes; they are freed with it.
            auto* held = new std::string(std::move(item.payload));
            GVariant* bytes = g_variant_new_from_data(
                G_VARIANT_TYPE_BYTESTRING, held->data(), held->size(), TRUE,
                +[](gpointer p) { delete static_cast<std::string*>(p); }, held);
            value = g_variant_new("(u@ay)", item.channel, bytes);
        } else if (g_utf8_validate(item.payload.data(), static_cast<gssize>(item.payload.size()), nullptr)) {
            value = g_variant_new_string(item.payload.c_str());
        } else {
            // GVariant strings must be valid UTF-8, so invalid sequences are replaced rather than
            // refused.
            gchar* valid = g_utf8_make_valid(item.payload.data(), static_cast<gssize>(item.payload.size()));
            value = g_variant_new_take_string(valid);
        }
        g_variant_builder_add(&builder, "v", value);
    }
    WebKitUserMessage* message = webkit_user_message_new(page_deliver_message, g_variant_builder_end(&builder));
    webkit_web_view_send_message_to_page(
        view_, message, nullptr,
        +[](GObject* view, GAsyncResult* result, gpointer data) {
            // The reply is not examined: success or failure, the batch counts as delivered.
            std::unique_ptr<Delivery> done(static_cast<Delivery*>(data));
            GObjectPtr<WebKitUserMessage> reply(
                webkit_web_view_send_message_to_page_finish(WEBKIT_WEB_VIEW(view), result, nullptr));
            delivered(std::move(done));
        },
        delivery.release());
}

void PageOutput::run_batch(std::unique_ptr<Delivery> delivery) {
    // Without the extension: one script per batch, each message a string literal.
    std::string script = "__brackwenDeliver([";
    bool first = true;
    for (const auto& item : delivery->batch.items) {
        if (!first) script += ',';
        first = false;
        script += page_literal(item.data ? page_data_message(item.channel, as_bytes(item.payload)) : item.payload);
    }
    script += "])";
    webkit_web_view_evaluate_javascript(
        view_, script.data(), static_cast<gssize>(script.size()), bridge_world, nullptr, nullptr,
        +[](GObject* view, GAsyncResult* result, gpointer data) {
            std::unique_ptr<Delivery> done(static_cast<Delivery*>(data));
            GObjectPtr<JSCValue> value(
                webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(view), result, nullptr));
            // The script's result or error is ignored, as with send_batch.
            delivered(std::move(done));
        },
        delivery.release());
}

} // namespace brackwen::shell
