#!/usr/bin/env bash
# Sets up this machine, builds Brackwen and runs every test: the window and
# program tests (under Xvfb) in the release build, the library tests under
# AddressSanitizer and UndefinedBehaviorSanitizer, and the tests of races,
# signals, sessions, SSH routes, the SFTP engine and the FTP control watch once more under
# ThreadSanitizer. Each file is compiled once per build; the library tests
# only in the sanitizer builds, which catch more than a second optimised run.
set -uo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh || exit 1

jobs=$(nproc)
# The library tests spend most of their time waiting on their peers (sshd,
# FTP servers, timers): on a small machine twice as many at once as there are
# cores keep the cores busy. The window tests draw and the thread-sanitized
# ones run several times slower, so those take one core each.
library_jobs=$(( jobs < 4 ? 2 * jobs : jobs ))
export GSETTINGS_BACKEND=memory
passed=0
failed=0
status=0

# run_ctest DIR PARALLEL [ctest options...]
run_ctest() {
    local dir=$1 parallel=$2 log
    shift 2
    log=$(mktemp)
    (cd "$dir" && ctest --output-on-failure -j "$parallel" "$@") 2>&1 | tee "$log"
    local rc=${PIPESTATUS[0]}
    local line
    line=$(grep -E 'tests passed, [0-9]+ tests? failed out of [0-9]+' "$log" | tail -1)
    if [ -n "$line" ]; then
        local f total
        f=$(echo "$line" | sed -E 's/.*passed, ([0-9]+) tests? failed out of ([0-9]+).*/\1/')
        total=$(echo "$line" | sed -E 's/.*failed out of ([0-9]+).*/\1/')
        passed=$((passed + total - f))
        failed=$((failed + f))
    fi
    rm -f "$log"
    [ "$rc" -eq 0 ] || status=1
}

run_ui_tests() {
    local log
    # The rules of hooks first: a finding fails the stage like a failed test.
    if ! (cd ui && npx eslint .); then
        failed=$((failed + 1))
        status=1
    fi
    log=$(mktemp)
    (cd ui && npx vitest run) 2>&1 | tee "$log"
    local rc=${PIPESTATUS[0]}
    # vitest closes with "Tests  N passed | M failed (T)"; colour codes stripped first.
    local line
    line=$(sed -E 's/\x1b\[[0-9;]*m//g' "$log" | grep -E '^ *Tests +' | tail -1)
    if [ -n "$line" ]; then
        local p f
        p=$(echo "$line" | grep -oE '[0-9]+ passed' | grep -oE '[0-9]+' || echo 0)
        f=$(echo "$line" | grep -oE '[0-9]+ failed' | grep -oE '[0-9]+' || echo 0)
        passed=$((passed + p))
        failed=$((failed + f))
    elif [ "$rc" -ne 0 ]; then
        failed=$((failed + 1))
    fi
    rm -f "$log"
    [ "$rc" -eq 0 ] || status=1
}

# Unity builds (eight files compiled as one) halve the compile time of a
# clean build; an edit rebuilds its whole batch, so plain builds keep them off.
# Every build here takes a warning as an error.
unity=(-DCMAKE_UNITY_BUILD=ON -DCMAKE_UNITY_BUILD_BATCH_SIZE=8 -DBRACKWEN_WERROR=ON)

# A build at low priority while tests run (they wait on their peers now and
# then); its priority is raised again once it is all that is left. Its output
# is shown when it is done.
start_build() {
    build_log=$(mktemp)
    nice -n 10 bash scripts/build.sh "$@" >"$build_log" 2>&1 &
    build_pid=$!
}

# Every process below $1, from /proc (procps may not be installed).
descendants() {
    local -A parent_of
    local stat line pid
    for stat in /proc/[0-9]*/stat; do
        read -r line 2>/dev/null <"$stat" || continue
        pid=${stat#/proc/}
        line=${line##*) } # past the command name, which may hold spaces
        line=${line#* }   # past the state
        parent_of[${pid%/stat}]=${line%% *}
    done
    local -a todo=("$1")
    local at=0
    while [ "$at" -lt "${#todo[@]}" ]; do
        for pid in "${!parent_of[@]}"; do
            if [ "${parent_of[$pid]}" = "${todo[$at]}" ]; then
                echo "$pid"
                todo+=("$pid")
            fi
        done
        at=$((at + 1))
    done
}

finish_build() {
    # Every process of the build, not its process group: ninja starts each
    # compiler in a group of its own, and one left at low priority beside
    # other work could wait many minutes for a core. Twice, for a compiler
    # started by a process reniced a moment too late. Lowering a niceness
    # needs privileges; without them the build just goes on as it is.
    local pass
    for pass in 1 2; do
        renice -n 0 -p "$build_pid" $(descendants "$build_pid") >/dev/null 2>&1 || true
    done
    wait "$build_pid"
    local rc=$?
    cat "$build_log"
    rm -f "$build_log"
    return $rc
}

# The benchmarks are built (and so checked) last, beside the thread-sanitized
# tests, which leave the cores idle nearly half the time.
release=(-DCMAKE_BUILD_TYPE=RelWithDebInfo -DBRACKWEN_UNIT_TESTS=OFF "${unity[@]}")
bash scripts/build.sh build "${release[@]}" -DBRACKWEN_BENCHMARKS=OFF || exit 1

start_build build-asan -DCMAKE_BUILD_TYPE=Debug -DBRACKWEN_SANITIZE=ON -DBRACKWEN_GUI=OFF \
    -DBRACKWEN_BENCHMARKS=OFF "${unity[@]}"
run_ui_tests
run_ctest build "$jobs"
finish_build || exit 1

# Line tables (-g1) are all a report needs.
start_build build-tsan -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="-O2 -g1 -DNDEBUG" \
    -DBRACKWEN_TSAN=ON -DBRACKWEN_GUI=OFF -DBRACKWEN_BENCHMARKS=OFF "${unity[@]}"
# ASan's fast unwinder on malloc: the full one cost a minute in a test that
# allocates in a loop (tests/lsan.supp names the leak as both see it).
ASAN_OPTIONS=detect_leaks=1:abort_on_error=0 LSAN_OPTIONS=suppressions="$PWD/tests/lsan.supp" \
    UBSAN_OPTIONS=print_stacktrace=1 run_ctest build-asan "$library_jobs"
finish_build || exit 1

# Everything that runs on the async runtime's workers (four of them in these
# tests), the harness included; a report fails its test (exit code 66).
# Only these suites' files are built there (tests/CMakeLists.txt).
tsan_tests='^(Race|Doorbell|Mailbox|Signals|RunOn|AsyncSemaphore|WaitClosedUntil|InputQueue|Sessions|LocalPty|LocalShellInProcess|LocalShellIpc|OutputPump|SshReactor|ReadAhead|SshRoute|SshConnect|SshAuth|SshJump|SshTransport|SshBulkData|SshChannel|KeyboardInteractive|ConnectSsh|Prompts|ConnectionAttemptRegistry|FtpControlWatch|FtpLockQueue|FtpStalledTransfers|SftpSession|SftpDriverOps|SftpFaults|SftpTransferFailures|SftpOverSsh|[A-Za-z]+/SftpTransfers)\.'
# The listing cap's test moves 64 MiB listings twice: a check of sizes, not
# threads, that costs a minute there.
start_build build "${release[@]}" -DBRACKWEN_BENCHMARKS=ON
TSAN_OPTIONS="suppressions=$PWD/tests/tsan.supp second_deadlock_stack=1 history_size=4" \
    run_ctest build-tsan "$jobs" -R "$tsan_tests" -E '^FtpControlWatch\.ListingUpToTheCapAndJustOver$'
finish_build || status=1

echo "${passed} passed, ${failed} failed"
exit $status
