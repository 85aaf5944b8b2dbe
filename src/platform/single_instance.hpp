#pragma once

// One running instance per user: a lock file and a unix socket in a private
// directory under $XDG_RUNTIME_DIR. The first start holds the lock and
// listens; a later start hands its arguments and working directory over.

#include "core/unique_fd.hpp"

#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <variant>
#include <vector>

namespace brackwen::shell {

struct SecondStart {
    std::vector<std::string> argv;
    std::string cwd;
};

class SingleInstance {
public:
    using Callback = std::function<void(SecondStart)>;

    // Becomes the primary instance, or answers false after handing `start` to
    // the running one. Throws Error when neither is possible.
    static std::variant<std::unique_ptr<SingleInstance>, bool> acquire(const std::string& identifier,
                                                                       const SecondStart& start, Callback on_second);
    ~SingleInstance();
    SingleInstance(const SingleInstance&) = delete;
    SingleInstance& operator=(const SingleInstance&) = delete;

    // The private directory that holds the lock and the socket.
    static std::filesystem::path runtime_dir(const std::string& identifier);

private:
    SingleInstance(UniqueFd lock_fd, UniqueFd listen_fd, std::filesystem::path socket_path, Callback cb);
    void accept_loop();

    // Closed in reverse: the lock goes last, after the socket.
    UniqueFd lock_fd_;
    UniqueFd listen_fd_;
    UniqueFd wake_read_;
    UniqueFd wake_write_;
    std::filesystem::path socket_path_;
    Callback callback_;
    std::thread thread_;
};

} // namespace brackwen::shell
