#pragma once

// An open remote file of an SFTP session. Reads are pipelined (bounded
// read-ahead, delivered in order) and so are writes (bounded write-behind,
// first error at the next write or flush).

#include "transfer/sftp_wire.hpp"

#include <asio.hpp>

#include <cstdint>
#include <deque>
#include <exception>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace brackwen::transfer::sftp {

class Session;

// An open remote file. Reads and writes move forward from offset 0; a file
// is read or written, not both. Dropping it unclosed still sends CLOSE.
class File {
public:
    File(std::shared_ptr<Session> session, std::string handle);
    ~File();
    File(const File&) = delete;
    File& operator=(const File&) = delete;

    // Up to out.size() bytes in order; 0 only at the server's end of file.
    asio::awaitable<std::size_t> read(std::span<std::uint8_t> out);
    // Queues every byte; an earlier write's failure is thrown here.
    asio::awaitable<void> write(std::span<const std::uint8_t> bytes);
    // Every write acknowledged, then fsync@openssh.com when offered.
    asio::awaitable<void> flush();
    asio::awaitable<void> close();
    // Every write acknowledged, nothing else sent.
    asio::awaitable<void> drain();
    asio::awaitable<Attrs> fstat();
    asio::awaitable<void> fsetstat(Attrs attrs);
    // fsync@openssh.com, whether or not the server offered it.
    asio::awaitable<void> fsync();

private:
    struct Pending;
    asio::awaitable<void> settle_oldest_write();
    asio::awaitable<void> send_write(); // the gathered WRITE

    std::shared_ptr<Session> session_;
    std::string handle_;
    bool closed_ = false;
    // reads
    std::uint64_t read_offset_ = 0; // next offset to ask for
    std::deque<std::unique_ptr<Pending>> reads_; // oldest first
    bool eof_ = false;
    std::vector<std::uint8_t> held_; // the last DATA reply's packet: bytes not yet handed out
    std::size_t held_at_ = 0, held_end_ = 0;
    // writes
    std::uint64_t write_offset_ = 0;
    std::deque<std::unique_ptr<Pending>> writes_;
    std::size_t writes_in_flight_ = 0; // bytes sent and not yet acknowledged
    std::optional<PacketWriter> writing_; // a WRITE still gathering bytes
    std::uint32_t writing_length_ = 0;
    std::exception_ptr write_error_;
};

} // namespace brackwen::transfer::sftp
