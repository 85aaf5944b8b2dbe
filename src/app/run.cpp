// The program's start: single-instance guard, managed states, router, the
// application context on its own thread, the window shell and its loop.

#include "commands/commands.hpp"
#include "commands/desktop_launch.hpp"
#include "commands/release_page.hpp"
#include "app/setup.hpp"
#include "platform/bundle.hpp"
#include "platform/gtk/gtk_shell.hpp"
#include "platform/launcher.hpp"
#include "platform/quit_signals.hpp"
#include "platform/single_instance.hpp"
#include "commands/router.hpp"
#include "ssh/read_ahead.hpp"

#ifdef BRACKWEN_TEST_PROBE
#include "app/probe.hpp"
#endif
#ifdef BRACKWEN_AUTOMATION
#include "app/online_test_hooks.hpp"
#endif

#include <pthread.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <string>
#include <vector>

namespace brackwen {

namespace {

constexpr std::size_t context_stack_size = 8 * 1024 * 1024;

std::atomic<App*> running_app{nullptr};

// Second start: handled on the event loop of this, the first, instance.
void on_second_instance(shell::SecondStart start) {
    Runtime::post_main([start = std::move(start)] {
        if (App* app = running_app.load()) desktop_launch_from_args(*app, start.argv, start.cwd);
    });
}

// What the window shell needs before it can build: the page must be there.
struct AppContext {
    std::size_t bundle_files = 0;
};

AppContext build_context() {
    auto files = bundle::embedded();
    if (!bundle::read(files, "/index.html")) throw Error("the embedded interface has no readable /index.html");
    return AppContext{files.size()};
}

struct ContextThread {
    AppContext context;
    std::string panic;
    bool panicked = false;
};

AppContext build_context_on_thread() {
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    pthread_attr_setstacksize(&attr, context_stack_size);
    ContextThread result;
    pthread_t thread;
    int rc = pthread_create(
        &thread, &attr,
        [](void* p) -> void* {
            auto* r = static_cast<ContextThread*>(p);
            try {
                r->context = build_context();
            } catch (const std::exception& e) {
                r->panicked = true;
                r->panic = e.what();
            }
            return nullptr;
        },
        &result);
    pthread_attr_destroy(&attr);
    if (rc != 0) {
        std::fprintf(stderr, "unable to create thread with 8MiB stack\n");
        std::abort();
    }
    pthread_setname_np(thread, "app-context");
    pthread_join(thread, nullptr);
    if (result.panicked) {
        std::fprintf(stderr, "the application context panicked while being created: %s\n", result.panic.c_str());
        std::exit(101);
    }
    return result.context;
}

[[noreturn]] void build_failed(const std::string& why) {
    std::fprintf(stderr, "error while building Brackwen: %s\n", why.c_str());
    std::exit(1);
}

std::string current_dir() {
    std::vector<char> buf(4096);
    return ::getcwd(buf.data(), buf.size()) ? std::string(buf.data()) : std::string();
}

} // namespace

void run(int argc, char** argv) {
    std::vector<std::string> args(argv, argv + argc);

    // Refused before any window: every SSH route would fail the same way.
    // Started from the desktop, no one reads standard error: a window says it too.
    if (auto fault = ssh::read_ahead_fault()) {
        std::fprintf(stderr, "Brackwen cannot start: %s\n", fault->c_str());
        if (gtk_init_check(&argc, &argv)) shell::show_refusal("Brackwen cannot start", *fault);
        std::exit(1);
    }

    std::unique_ptr<shell::SingleInstance> guard;
    try {
        auto acquired = shell::SingleInstance::acquire(std::string(app_identifier), {args, current_dir()},
                                                       on_second_instance);
        if (std::holds_alternative<bool>(acquired)) std::exit(0); // handed over to the running instance
        guard = std::move(std::get<std::unique_ptr<shell::SingleInstance>>(acquired));
    } catch (const std::exception& e) {
        // Two instances would share one host library; refuse rather than run unguarded.
        std::fprintf(stderr, "Brackwen cannot check for a running instance: %s\n", e.what());
        std::exit(1);
    }

    shell::GtkShell shell;
    Runtime runtime;
    App app(shell, runtime);
    manage_initial_states(app.states());
#ifdef BRACKWEN_AUTOMATION
    apply_online_test_hooks(app.states());
#endif
    CommandTable table = build_command_table();
#ifdef BRACKWEN_TEST_PROBE
    probe::add_commands(table);
#endif
    Router router(app, std::move(table));
    shell.set_command_handler(router.handler());
    shell.set_new_window_handler([&app](std::string uri) {
        if (!open_release_page(app, uri, [](const std::string& page) { platform::open_with_desktop(page); }))
            std::fprintf(stderr, "Refused a new window for %s\n", uri.c_str());
    });

    build_context_on_thread();

    if (!gtk_init_check(&argc, &argv)) build_failed("cannot open the display");
    try {
        shell.create_main_window();
    } catch (const std::exception& e) {
        build_failed(e.what());
    }
#ifdef BRACKWEN_TEST_PROBE
    probe::install(shell);
#endif
    running_app = &app;
    Runtime::post_main([&app, args] { setup(app, args); });

    // A logout's SIGTERM or SIGHUP quits as closing the window does.
    platform::QuitSignals quit_signals([&shell] { shell.close_main_window(); });
    gtk_main();
    quit_signals.release();
    shell.main_loop_ended();

    running_app = nullptr;
    // Sessions end and route threads are joined while the workers still run.
    bool clean = !teardown(app);
    // The instance lock goes last: no second start may open the host library while this one still runs.
    runtime.shutdown();
    guard.reset();
    // A route thread still inside its library must not meet the static destructors.
    if (!clean) std::_Exit(0);
    std::exit(0);
}

} // namespace brackwen
