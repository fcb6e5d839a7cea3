#!/usr/bin/env bash
# SPDX-License-Identifier: GPL-3.0-or-later
# Builds and runs every test: a plain build, an ASan+UBSan build, a TSan build of the
# threaded suites, then a short run of the line fuzzer. Each ctest run prints its own
# summary; the last line sums them up.
set -uo pipefail
cd "$(dirname "$0")/.."
jobs=$(nproc)
status=0
passed=0
failed=0

run_suite() {  # name build-dir build-target ctest-args cmake-args...
  local name="$1" dir="$2" target="$3" ctest_args="$4"
  shift 4
  echo "=== $name build ($dir)"
  if ! cmake -S . -B "$dir" -G Ninja -DBUILD_TESTING=ON "$@" >/dev/null ||
     ! cmake --build "$dir" -j "$jobs" --target "$target"; then
    echo "$name build FAILED"
    status=1
    failed=$((failed + 1))
    return
  fi
  local log
  log=$(mktemp)
  # shellcheck disable=SC2086
  (cd "$dir" && QT_QPA_PLATFORM=offscreen ctest --output-on-failure -j "$jobs" $ctest_args) 2>&1 | tee "$log"
  local rc=${PIPESTATUS[0]}
  local line
  line=$(grep -E 'tests passed, [0-9]+ tests failed out of [0-9]+' "$log" | tail -n 1)
  if [ -n "$line" ]; then
    local total fails
    total=$(sed -E 's/.* out of ([0-9]+).*/\1/' <<<"$line")
    fails=$(sed -E 's/.* ([0-9]+) tests failed.*/\1/' <<<"$line")
    passed=$((passed + total - fails))
    failed=$((failed + fails))
  fi
  rm -f "$log"
  [ "$rc" -eq 0 ] || status=1
}

run_suite plain build all ""
LSAN_OPTIONS="suppressions=$PWD/tests/lsan.supp" \
  run_suite "ASan+UBSan" build-asan all "" -DKX_SANITIZE=address
TSAN_OPTIONS="suppressions=$PWD/tests/tsan.supp second_deadlock_stack=1" \
  run_suite TSan build-tsan threaded_tests "-L threaded" -DKX_SANITIZE=thread

echo "=== line fuzzer (clang, 20 s)"
if bash scripts/fuzz.sh 20; then
  passed=$((passed + 1))
else
  failed=$((failed + 1))
  status=1
fi

echo "$passed passed, $failed failed"
exit $status
