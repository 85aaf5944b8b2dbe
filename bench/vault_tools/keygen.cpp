// Passphrase-protected Ed25519 key generation (bcrypt_pbkdf, 32 rounds)
// against `ssh-keygen -t ed25519 -a 32 -N pass`, alternating in one run so
// both see the same machine load. Goal: ratio <= 1.25.

#include "support/temp_dir.hpp"
#include "vault_tools/keypair.hpp"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

using namespace brackwen;
using Clock = std::chrono::steady_clock;

// v is taken by value so sorting leaves the caller's vector alone; with 7 runs index 3 is the
// middle value.
static double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

int main() {
    constexpr int runs = 7;
    std::vector<double> ours, theirs;
    for (int i = 0; i < runs; ++i) {
        // Each run gets a fresh directory, so the ref key file never exists before ssh-keygen
        // writes it.
        testing::TempDir home;
        auto t0 = Clock::now();
        vault_tools::generate_keypair_blocking(home.path(), "bench", std::string("pass"));
        ours.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());

        std::string key = (home.path() / "ref").string();
        std::string cmd = "ssh-keygen -q -t ed25519 -a 32 -N pass -f '" + key + "' >/dev/null";
        t0 = Clock::now();
        // A failing ssh-keygen ends the bench with status 1 and no figures.
        if (std::system(cmd.c_str()) != 0) {
            std::fprintf(stderr, "ssh-keygen failed\n");
            return 1;
        }
        theirs.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
    }
    // Medians in milliseconds; a ratio above 1 means ours took longer.
    double a = median(ours), b = median(theirs);
    std::printf("keygen ed25519 bcrypt 32 rounds, median of %d: ours %.1f ms, ssh-keygen %.1f ms, ratio %.2f (goal <= 1.25)\n",
                runs, a, b, a / b);
    return 0;
}
