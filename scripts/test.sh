#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Installs what is missing, then builds and runs the whole suite: a plain build, an
# AddressSanitizer + UndefinedBehaviorSanitizer build, a ThreadSanitizer build of the
# library tests, and each fuzz target for a bounded time. As root it also builds the Debian
# packages (twice, to see that they are reproducible), runs lintian and hardening-check on
# them, installs, upgrades and purges them (scripts/check-packages.sh). Exits non-zero on
# any failure.
#
#   FUZZ_SECONDS   seconds each fuzz target runs (default 20; 0 skips fuzzing)
#   BUILD_ROOT     where the build trees go (default build/ in the checkout)
set -euo pipefail

top=$(cd "$(dirname "$0")/.." && pwd)
cd "$top"
bash scripts/setup.sh

jobs=$(nproc)
build_root=${BUILD_ROOT:-$top/build}
fuzz_seconds=${FUZZ_SECONDS:-20}

step() { printf '\n==== %s (%s)\n' "$*" "$(date +%T)"; }

step "format check"
bash scripts/check-format.sh

configure_build_test() {
  local name=$1 ctest_args=$2
  shift 2
  step "$name build"
  cmake -S . -B "$build_root/$name" -G Ninja "$@"
  cmake --build "$build_root/$name" -j "$jobs"
  step "$name tests"
  # shellcheck disable=SC2086
  (cd "$build_root/$name" && ctest --output-on-failure -j "$jobs" --timeout 600 $ctest_args)
}

configure_build_test plain "" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DORBFLASH_BUILD_BENCH=ON \
  -DCMAKE_INSTALL_PREFIX=/usr

step "Debian packages"
if [ "$(id -u)" -eq 0 ]; then
  bash scripts/check-packages.sh "$build_root/deb"
else
  echo "skipped: installing the packages needs root"
fi

export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=1}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}
export LSAN_OPTIONS=${LSAN_OPTIONS:-suppressions=$top/tests/lsan.supp:print_suppressions=0}
configure_build_test asan "" -DCMAKE_BUILD_TYPE=Debug -DORBFLASH_SANITIZE=address,undefined

export TSAN_OPTIONS=${TSAN_OPTIONS:-halt_on_error=1:second_deadlock_stack=1}
configure_build_test tsan "-LE umockdev" -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DORBFLASH_SANITIZE=thread -DORBFLASH_BUILD_GUI=OFF

if [ "$fuzz_seconds" -gt 0 ]; then
  step "fuzz build"
  CC=clang CXX=clang++ cmake -S . -B "$build_root/fuzz" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DORBFLASH_BUILD_FUZZ=ON -DORBFLASH_BUILD_TESTS=OFF -DORBFLASH_BUILD_GUI=OFF
  cmake --build "$build_root/fuzz" -j "$jobs"
  bash scripts/fuzz.sh "$build_root/fuzz" "$fuzz_seconds"
fi

step "all builds passed"
