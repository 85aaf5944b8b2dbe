#pragma once

// OpenSSH certificates (the "-cert-v01@openssh.com" key types): our own
// parser and CA-signature check, since libssh offers neither.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace brackwen::ssh {

using Blob = std::vector<std::uint8_t>;

struct OpenSshCertificate {
    std::string key_type;     // e.g. "ssh-ed25519-cert-v01@openssh.com"
    Blob public_key;          // the certified key as a plain key blob
    std::uint32_t type = 0;   // 1 user, 2 host
    std::vector<std::string> principals;
    std::uint64_t valid_after = 0;
    std::uint64_t valid_before = 0;
    Blob critical_options;
    Blob signature_key;       // the CA's key blob
    Blob signature;
    std::size_t signed_length = 0; // bytes of the blob covered by the signature
};

bool is_certificate_blob(const Blob& blob);

// The first string of a key blob: its algorithm name.
std::string key_blob_algorithm(const Blob& blob);

// Throws Error on a malformed certificate.
OpenSshCertificate parse_certificate(const Blob& blob);

// Host certificate checks; returns the CA key's fingerprint or throws Error.
std::string verify_host_certificate(const Blob& blob, std::string_view host, std::int64_t now_seconds);

// OpenSSH-style wildcard match ("*", "?"), ASCII letters in either case.
bool match_host_pattern(std::string_view host, std::string_view pattern);

// Checks `signature` (an SSH signature blob) over `data` with `key` (an SSH key blob).
bool verify_ssh_signature(const Blob& key, const Blob& signature, const std::uint8_t* data, std::size_t size);

} // namespace brackwen::ssh
