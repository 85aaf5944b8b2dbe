#pragma once

// Text that holds a secret (a password on its way to a server): its whole
// buffer is wiped when it goes, is moved from or is wiped on purpose. A
// short text lives inside the string object itself, so a plain move or a
// grown copy would leave it behind; this type is sized once and never copied
// implicitly.

#include <openssl/crypto.h>

#include <initializer_list>
#include <string>
#include <string_view>
#include <utility>

namespace brackwen {

// Wipes every byte the string's buffer holds, its unused tail and a text
// moved out of it included, and leaves it empty.
inline void wipe_text(std::string& text) {
    if (text.capacity() > 0) OPENSSL_cleanse(text.data(), text.capacity());
    text.clear();
}

class SecretText {
public:
    SecretText() = default;
    // The pieces one after the other, in one buffer sized for them.
    SecretText(std::initializer_list<std::string_view> pieces) {
        std::size_t size = 0;
        for (auto piece : pieces) size += piece.size();
        text_.reserve(size);
        for (auto piece : pieces) text_.append(piece);
    }
    SecretText(const SecretText&) = delete;
    SecretText& operator=(const SecretText&) = delete;
    SecretText(SecretText&& o) noexcept : text_(std::move(o.text_)) { o.wipe(); }
    SecretText& operator=(SecretText&& o) noexcept {
        if (this != &o) {
            wipe();
            text_ = std::move(o.text_);
            o.wipe();
        }
        return *this;
    }
    ~SecretText() { wipe(); }

    // Takes the text out of `text` and wipes what is left there.
    static SecretText taken_from(std::string& text) {
        SecretText out{std::string_view(text)};
        wipe_text(text);
        return out;
    }
    SecretText copy() const { return SecretText{std::string_view(text_)}; }

    std::string_view view() const { return text_; }
    bool empty() const { return text_.empty(); }
    void wipe() { wipe_text(text_); }

private:
    std::string text_;
};

} // namespace brackwen
