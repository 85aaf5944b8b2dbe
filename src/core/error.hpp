#pragma once

#include <exception>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace brackwen {

// What work still under way when the program ends answers, in every room.
inline constexpr std::string_view app_closing_text = "The application is closing";

// Marks that callers branch on; the message chain stays plain text.
enum class ErrorKind {
    plain,
    vault_key,          // start-up reports "vaultKey" for these
    transient_connect,  // first-hop dns/tcp failure worth a retry
    host_key_challenge, // the message carries the challenge record
    poisoned,           // a lock whose holder threw
};

// A failure as a chain of context messages, outermost first.
class Error : public std::exception {
public:
    explicit Error(std::string message, ErrorKind kind = ErrorKind::plain);

    // A new error whose outer message is `outer` and whose cause is this one.
    // The kind travels outward so a wrapped vault-key failure stays one.
    [[nodiscard]] Error wrap(std::string outer) const;

    [[nodiscard]] const std::string& message() const noexcept { return chain_.front(); }
    [[nodiscard]] const std::vector<std::string>& chain() const noexcept { return chain_; }
    [[nodiscard]] std::string full_chain() const; // joined with ": "
    [[nodiscard]] ErrorKind kind() const noexcept { return kind_; }
    [[nodiscard]] bool is(ErrorKind k) const noexcept { return kind_ == k; }

    const char* what() const noexcept override { return chain_.front().c_str(); }

private:
    std::vector<std::string> chain_;
    ErrorKind kind_;
};

// The failure behind `error` as an Error: itself when it is one, else its text.
Error as_error(std::exception_ptr error);

// errno's text under a context message ("Failed to read vault.key: Permission denied").
Error errno_error(std::string_view outer, int err);

// The operating system's text for an errno value, with its number:
// "No such file or directory (os error 2)".
Error os_error(int code);

// Runs `f`; an Error or std::exception leaving it gets `outer` as its new outer message.
template <class F>
decltype(auto) with_context(std::string_view outer, F&& f) {
    try {
        return std::forward<F>(f)();
    } catch (const Error& e) {
        throw e.wrap(std::string(outer));
    } catch (const std::exception& e) {
        throw Error(e.what()).wrap(std::string(outer));
    }
}

} // namespace brackwen
