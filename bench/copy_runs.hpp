/*
 * Holds the helpers the copy benchmarks use to run a child, make input and check output. run_child
 * starts a program with posix_spawnp and reaps it with wait4, so its wall time and its own peak
 * resident size come back together, and any non-zero ending becomes an exception. write_random
 * always writes the same bytes for a given size, because its seed is fixed. same_bytes compares a
 * copy with its source. mbps turns a byte count and seconds into a rate.
 */
#pragma once

// What the copy benchmarks share: a timed child process with its peak
// memory, test data, and the byte-for-byte check of a copy.

#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

struct Run {
    double seconds = 0;
    long peak_kib = 0;
};

// Runs ARGS (looked up in PATH) to its end; a failure names the command and how it ended.
inline Run run_child(const std::vector<std::string>& args) {
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    auto start = std::chrono::steady_clock::now();
    pid_t pid = 0;
    // The child inherits this process's environment; posix_spawnp returns its error code directly
    // rather than through errno.
    if (int e = posix_spawnp(&pid, argv[0], nullptr, nullptr, argv.data(), environ); e != 0)
        throw std::runtime_error("cannot start " + args[0] + ": " + std::strerror(e));
    int status = 0;
    rusage usage{};
    if (wait4(pid, &status, 0, &usage) != pid) throw std::runtime_error("wait4 failed");
    // On Linux, wait4 fills ru_maxrss in KiB for this one child alone, so earlier children do not
    // inflate the figure.
    Run r{std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count(), usage.ru_maxrss};
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        std::string command;
        // At most the first three arguments go into the message, which keeps long file lists out
        // of it.
        for (std::size_t i = 0; i < args.size() && i < 3; ++i) command += (i ? " " : "") + args[i];
        throw std::runtime_error(command + " failed: " +
                                 (WIFSIGNALED(status) ? "signal " + std::to_string(WTERMSIG(status))
                                                      : "exit " + std::to_string(WEXITSTATUS(status))));
    }
    return r;
}

inline void write_random(const std::filesystem::path& path, std::uint64_t bytes) {
    std::mt19937_64 gen(42);
    std::vector<std::uint64_t> block(1 << 17);
    std::ofstream out(path, std::ios::binary);
    for (std::uint64_t done = 0; done < bytes;) {
        for (auto& w : block) w = gen();
        // A block is 2^17 words of 8 bytes, 1 MiB; the last block is cut short, so a 2.5 MiB file
        // gets two whole blocks and half of a third.
        auto n = std::min<std::uint64_t>(block.size() * 8, bytes - done);
        out.write(reinterpret_cast<const char*>(block.data()), static_cast<std::streamsize>(n));
        done += n;
    }
}

inline bool same_bytes(const std::filesystem::path& a, const std::filesystem::path& b) {
    // A missing copy or a size mismatch fails at once, without reading either file.
    if (!std::filesystem::exists(b) || std::filesystem::file_size(a) != std::filesystem::file_size(b)) return false;
    std::ifstream x(a, std::ios::binary), y(b, std::ios::binary);
    std::vector<char> p(1 << 20), q(1 << 20);
    while (x && y) {
        x.read(p.data(), static_cast<std::streamsize>(p.size()));
        y.read(q.data(), static_cast<std::streamsize>(q.size()));
        // Both streams read in equal 1 MiB steps, so the last short read must match in length as
        // well as in content.
        if (x.gcount() != y.gcount() || std::memcmp(p.data(), q.data(), static_cast<std::size_t>(x.gcount())) != 0)
            return false;
    }
    return true;
}

// Decimal megabytes: 100,000,000 bytes in 2 s give 50.
inline double mbps(std::uint64_t bytes, double s) { return static_cast<double>(bytes) / 1e6 / s; }
