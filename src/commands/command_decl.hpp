#pragma once

// How a command's signature is declared: the record of its arguments,
// declared like every boundary record (RecordDecl: here `name` is the
// command's name and `fields` its keys in the order they are read), and the
// `Result` it answers. The router reads a call's arguments only through that
// declaration and writes only the declared result (commands/router.hpp);
// tools/gen_commands_ts.cpp writes the interface's types of every command
// from the list in commands/declared_commands.hpp.

#include "core/record_decl.hpp"

#include <cstdint>
#include <string>
#include <string_view>

namespace brackwen {

// The source a field reads itself from (commands/router.hpp). A field whose
// type has `static T read_arg(CallArguments&, std::string_view key)` is read
// by it: a check or conversion made there fails in key order, before the
// keys after it are read.
class CallArguments;

template <class C>
concept DeclaredCommand = ReadRecord<C> && requires {
    typename RecordDecl<C>::Result;
    { RecordDecl<C>::name } -> std::convertible_to<std::string_view>;
};

// A text taken as the page sent it, NUL included: a path the page carries
// (transfer/remote_path.hpp, whose decoding checks it before anything is
// sent) or content kept as it is (a file's text, a document). Every other
// text names something a C interface sees and must not hold NUL.
struct RawText : std::string {
    static RawText read_arg(CallArguments& from, std::string_view key);
};

// A channel the page registered (its "__CHANNEL__:N" text), whose messages
// are `Message`s; the call makes it a live Channel.
template <class Message_>
struct ChannelOf {
    using Message = Message_;
    std::uint32_t id = 0;
};

} // namespace brackwen
