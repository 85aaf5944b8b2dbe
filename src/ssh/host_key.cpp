/*
 * Decides whether a hop's host key is accepted, and on refusal leaves a HostKeyChallenge in the
 * context's slot. check_server_key is the libssh side: it turns the server's key back into its SSH
 * wire blob and calls decide_host_key with the current time and a known_hosts lookup that runs
 * only when asked. For a certificate, the fingerprint compared and pinned is the CA's, and only
 * after the certificate passes every check. A pin is consulted first, and known_hosts is asked
 * only for a plain key without a pin. A known_hosts match is saved as a pin.
 */
#include "ssh/host_key.hpp"

#include "core/error.hpp"
#include "core/format.hpp"
#include "ssh/handles.hpp"
#include "ssh/host_certificate.hpp"
#include "ssh/openssh_key.hpp"

#include <openssl/evp.h>

#include <chrono>
#include <cstring>

namespace brackwen::ssh {

bool decide_host_key(const std::vector<std::uint8_t>& blob, const HostKeyContext& ctx,
                     const std::function<KnownHostsMatch()>& known_hosts, std::int64_t now_seconds) {
    bool certificate = is_certificate_blob(blob);
    std::string algorithm;
    std::string fingerprint;
    if (certificate) {
        // A certificate that fails its checks throws, wrapped with this context, instead of
        // producing a challenge.
        fingerprint = with_context("SSH host certificate verification failed",
                                   [&] { return verify_host_certificate(blob, ctx.host, now_seconds); });
        // The blob is parsed again to label the algorithm by the CA key, for example "ssh-ed25519
        // CA".
        algorithm = key_blob_algorithm(parse_certificate(blob).signature_key) + " CA";
    } else {
        algorithm = key_blob_algorithm(blob);
        fingerprint = sha256_fingerprint(blob);
    }
    // Every refusal stores a challenge and returns false, so the handshake stops before any
    // credential is sent.
    auto challenge = [&](std::string status, std::optional<std::string> expected) {
        ctx.slot->set(HostKeyChallenge{std::move(status), ctx.host_port, algorithm, fingerprint, std::move(expected),
                                       ctx.hop, ctx.total});
        return false;
    };
    auto pinned = with_context(format("Failed to read trusted SSH host key for {}", ctx.host_port),
                               [&] { return ctx.trust ? ctx.trust->trusted_key(ctx.host_port) : std::nullopt; });
    if (pinned) {
        if (pinned->fingerprint == fingerprint) return true;
        return challenge("mismatch", pinned->fingerprint);
    }
    // A certificate whose CA is not pinned never consults known_hosts.
    if (certificate) return challenge("unknown", std::nullopt);
    switch (known_hosts()) {
    case KnownHostsMatch::same:
        // A known_hosts match becomes a pin, so later connections take the pin path.
        with_context(format("Failed to save trusted SSH host key for {}", ctx.host_port), [&] {
            if (ctx.trust) ctx.trust->trust_host_key(ctx.host_port, algorithm, fingerprint);
        });
        return true;
    case KnownHostsMatch::changed:
        // No fingerprint is known for the changed entry, so the challenge names the file instead.
        return challenge("mismatch", std::string("~/.ssh/known_hosts entry"));
    case KnownHostsMatch::none:
        break;
    }
    return challenge("unknown", std::nullopt);
}

bool check_server_key(ssh_session session, const HostKeyContext& ctx) {
    ssh_key server_key = nullptr;
    if (ssh_get_server_publickey(session, &server_key) != SSH_OK) throw Error(ssh_get_error(session));
    KeyHandle key(server_key);
    char* exported = nullptr;
    int rc = ssh_pki_export_pubkey_base64(key.get(), &exported);
    LibsshText text(exported);
    if (rc != SSH_OK || !text) throw Error("Could not read the server's host key");
    const char* b64 = text.get();
    // Base64 gives at most 3 bytes per 4 characters; the extra 3 bytes are slack.
    std::vector<std::uint8_t> blob(std::strlen(b64) / 4 * 3 + 3);
    // EVP_DecodeBlock counts '=' padding as zero bytes. A 44-character text ending in one '='
    // returns 33, and the blob is cut to 32.
    int n = EVP_DecodeBlock(blob.data(), reinterpret_cast<const unsigned char*>(b64), static_cast<int>(std::strlen(b64)));
    std::size_t pad = 0;
    for (auto len = std::strlen(b64); len > 0 && b64[len - 1] == '='; --len) ++pad;
    if (n < 0) throw Error("Could not read the server's host key");
    blob.resize(static_cast<std::size_t>(n) - pad);
    // Called only from decide_host_key, and only for a plain key without a pin. A read error
    // throws instead of counting as no match.
    auto known_hosts = [&] {
        switch (ssh_session_is_known_server(session)) {
        case SSH_KNOWN_HOSTS_OK:
            return KnownHostsMatch::same;
        case SSH_KNOWN_HOSTS_CHANGED:
            return KnownHostsMatch::changed;
        case SSH_KNOWN_HOSTS_ERROR:
            throw Error(ssh_get_error(session)).wrap("Failed to read OpenSSH known_hosts");
        default:
            return KnownHostsMatch::none;
        }
    };
    auto now = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch());
    return decide_host_key(blob, ctx, known_hosts, now.count());
}

} // namespace brackwen::ssh
