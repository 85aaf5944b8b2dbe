#pragma once

// Test hooks of the online services, linked only into the command harness and
// the WebDriver test program, never into a program a user runs: the manifest's
// address, the trust anchors (a PEM file) and one time limit for all three
// requests, so loopback peers with a test CA can stand in.

#include "platform/state_registry.hpp"

namespace brackwen {

// Reads BRACKWEN_TEST_MANIFEST_URL, BRACKWEN_TEST_TLS_ANCHORS and
// BRACKWEN_TEST_ONLINE_LIMIT_MS; the UpdaterState must be managed already.
void apply_online_test_hooks(shell::StateRegistry& states);

} // namespace brackwen
