#pragma once

#include "core/error.hpp"

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <string>
#include <typeindex>
#include <unordered_map>

namespace brackwen::shell {

// Shared objects that command handlers obtain by type. Each type names
// itself with `static constexpr std::string_view type_name`.
class StateRegistry {
public:
    template <class T>
    void manage(std::shared_ptr<T> value) {
        std::lock_guard lock(mutex_);
        auto [it, inserted] = values_.emplace(std::type_index(typeid(T)), std::move(value));
        if (!inserted) {
            // Registering twice is a programming error, never a user's.
            std::fprintf(stderr, "state for type '%s' is already being managed\n",
                         std::string(T::type_name).c_str());
            std::abort();
        }
    }

    template <class T>
    std::shared_ptr<T> try_get() const {
        std::lock_guard lock(mutex_);
        auto it = values_.find(std::type_index(typeid(T)));
        if (it == values_.end()) return nullptr;
        return std::static_pointer_cast<T>(it->second);
    }

    template <class T>
    std::shared_ptr<T> get() const {
        auto v = try_get<T>();
        if (!v) throw Error("state() called before manage() for " + std::string(T::type_name));
        return v;
    }

private:
    mutable std::mutex mutex_;
    std::unordered_map<std::type_index, std::shared_ptr<void>> values_;
};

} // namespace brackwen::shell
