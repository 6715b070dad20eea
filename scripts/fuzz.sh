#!/usr/bin/env bash
# Builds the libFuzzer targets of the receive paths with clang 14 under
# AddressSanitizer and UndefinedBehaviorSanitizer (build/fuzz) and runs each
# for the given number of seconds, one after the other, at low priority.
# Exits non-zero when any target finds an input that breaks it; the input is
# kept in build/fuzz/findings/.
#
#   scripts/fuzz.sh [seconds-per-target]     (default 60)
set -euo pipefail
cd "$(dirname "$0")/.."
SECONDS_PER_TARGET=${1:-60}
TARGETS="rx_condition_fuzz modbus_read_fuzz bootloader_reply_fuzz modbus_tcp_fuzz telnet_stream_fuzz"

# A machine that cannot fuzz fails here: a fuzzing phase that passes without
# having fuzzed would hide every fault it is there to find.
. scripts/deps.sh
if ! orvane_ensure_packages "$ORVANE_FUZZ_PACKAGES"; then
  echo "fuzz: FAILED: clang-14 and libclang-rt-14-dev are not installed and could not be installed (see above)" >&2
  exit 1
fi
# The compiler and its libFuzzer, as the targets are built: a target of one
# empty function must compile and link with -fsanitize=fuzzer.
probe=$(mktemp -d)
trap 'rm -rf "$probe"' EXIT
if ! command -v clang++-14 >/dev/null; then
  echo "fuzz: FAILED: no clang++-14 on the PATH" >&2
  exit 1
fi
printf '%s\n' '#include <cstddef>' '#include <cstdint>' \
  'extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t*, std::size_t) { return 0; }' >"$probe/probe.cpp"
if ! clang++-14 -fsanitize=fuzzer,address,undefined "$probe/probe.cpp" -o "$probe/probe" >"$probe/log" 2>&1; then
  echo "fuzz: FAILED: clang++-14 cannot build a libFuzzer target (is libclang-rt-14-dev complete?):" >&2
  cat "$probe/log" >&2
  exit 1
fi

BUILD=build/fuzz
if [ ! -f "$BUILD/build.ninja" ]; then
  CC=clang-14 CXX=clang++-14 cmake -S . -B "$BUILD" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DORVANE_TESTS=OFF -DORVANE_FUZZ=ON >/dev/null
fi
# shellcheck disable=SC2086
cmake --build "$BUILD" -j"$(nproc)" --target $TARGETS

export ASAN_OPTIONS=detect_leaks=1:abort_on_error=0
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
export LSAN_OPTIONS=suppressions=$PWD/tests/lsan.supp:print_suppressions=0
export QT_QPA_PLATFORM=offscreen

failed=""
for t in $TARGETS; do
  # New inputs go to a working corpus in the build tree; the seeds in the
  # repository stay as they are.
  work="$BUILD/corpus/$t"
  findings="$BUILD/findings"
  log="$BUILD/logs/$t.log"
  mkdir -p "$work" "$findings" "$(dirname "$log")"
  echo "fuzz: $t for ${SECONDS_PER_TARGET}s"
  if nice -n 10 "$BUILD/tests/fuzz/$t" -max_total_time="$SECONDS_PER_TARGET" -timeout=10 -rss_limit_mb=2048 \
      -print_final_stats=1 -artifact_prefix="$findings/$t-" "$work" "tests/fuzz/corpus/$t" >"$log" 2>&1; then
    grep -E '^#[0-9]+[[:space:]]+DONE|average_exec_per_sec' "$log" | sed "s/^/fuzz: $t: /"
  else
    echo "fuzz: $t FOUND A FAILURE (input kept under $findings/, whole log $log):"
    grep -E -A12 'ERROR|invariant broken|runtime error' "$log" | head -40 || true
    failed="$failed $t"
  fi
done
if [ -n "$failed" ]; then
  echo "fuzz: failures in:$failed"
  exit 1
fi
