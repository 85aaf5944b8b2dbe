#pragma once

// Out to the page: answers and events first, channel messages in order, a
// batch at a time under the queue's budget (see PageQueue). With our
// web-process extension a batch is a message of bytes (terminal output in a
// ring both processes map), and a pane's echo may take the quick way beside
// them; without it, one script of string literals. Main thread, but for
// `urgent`, `flow` and `backlog`, which any thread may call.

#include "core/unique_fd.hpp"
#include "platform/page_queue.hpp"
#include "platform/page_ring.hpp"

#include <glib.h>
#include <webkit2/webkit2.h>

#include <deque>
#include <memory>
#include <mutex>
#include <string>

namespace brackwen::shell {

class PageOutput {
public:
    PageOutput();
    ~PageOutput();
    PageOutput(const PageOutput&) = delete;
    PageOutput& operator=(const PageOutput&) = delete;

    // Follows the view's loads and its web process, which say what the page
    // can take; nothing goes out before, nor after the view is destroyed.
    void watch(WebKitWebView* view);

    void urgent(std::string message_text);
    void flow(PageItem item);
    std::uint64_t backlog(std::uint32_t channel) const;
    // What the page says it holds undrawn of a channel's output.
    void set_page_backlog(std::uint32_t channel, std::uint64_t bytes);

private:
    // Shared with WebKit's completions, which may come after this is gone.
    struct Out {
        std::mutex mutex;
        PageQueue queue;
        bool drain_posted = false;
        // The page's web process has our extension: batches go to it as
        // messages of bytes, not as scripts of text.
        bool extension = false;
        // Output crosses in memory both processes map, once the extension
        // has mapped it; bumped with each new page, so an answer from one
        // that is gone counts for nothing. The ring itself is the main
        // thread's alone.
        std::unique_ptr<PageRing> ring;
        bool ring_shared = false;
        std::uint64_t page_generation = 0;
        // The quick way, once the extension has taken it: a socket whose
        // messages the page takes ahead of the web view's own (a pane's
        // echo); its messages not yet taken, oldest first. The main thread's.
        UniqueFd quick;
        guint quick_watch = 0;
        std::deque<PageQueue::Batch> quick_in_flight;
        PageOutput* owner = nullptr;
    };
    struct Delivery;

    void post_drain(std::unique_lock<std::mutex>& lock);
    void drain();
    void send_batch(std::unique_ptr<Delivery> delivery, bool ring);
    void run_batch(std::unique_ptr<Delivery> delivery);
    void share_ring();
    void forget_page();
    void page_ready();
    void web_process_gone();
    // Puts the quick way in use, or takes it out; what was on it counts as taken.
    static void open_quick(const std::shared_ptr<Out>& out, UniqueFd socket);
    static void close_quick(Out& out);
    static gboolean on_quick_taken(gint fd, GIOCondition condition, gpointer out);
    // Sends the batch by the quick way; false if it could not go.
    bool send_quick(PageQueue::Batch& batch);
    static void delivered(std::unique_ptr<Delivery> done);

    WebKitWebView* view_ = nullptr;
    std::shared_ptr<Out> out_ = std::make_shared<Out>();
};

} // namespace brackwen::shell
