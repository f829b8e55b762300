#!/usr/bin/env bash
# Installs what is missing, then builds and runs every test of nxt-drive:
#   1. the test suite, built as shipped (g++), in build/;
#   2. the same suite built with AddressSanitizer and UndefinedBehaviorSanitizer (clang), in
#      build-sanitize/, where any report fails the run;
#   3. the same suite built with ThreadSanitizer (clang), in build-tsan/, the end-to-end tests
#      and the program they run included;
#   4. the key loop fuzzer (libFuzzer) for FUZZ_SECONDS seconds (30 by default);
#   5. the real-kernel stage: the program of build/ in a QEMU guest on Debian's own kernel, against
#      a USB brick behind the real USB stack and a Bluetooth brick behind the real bluetoothd
#      (tests/real_kernel/run.sh). Where QEMU cannot run it says so and skips; under CI=true a
#      skip is a failure;
#   6. the Windows build (scripts/build-windows.sh: nxt-drive.exe, its import list, the zip) and
#      its unit tests under Wine (scripts/test-windows.sh); a skip is loud, under CI=true a failure.
# With --quick, only the first.
set -euo pipefail
cd "$(dirname "$0")/.."

quick=false
[[ "${1:-}" == "--quick" ]] && quick=true
jobs=$(nproc)

# One closing line gives the verdict, whichever way the run ends.
stage="installing the packages the tests need"
trap 'echo "== FAILED while $stage" >&2' ERR
# One request for all that this run needs: the real-kernel stage's and the Windows build's
# packages too, unless --quick.
if $quick; then scripts/install-deps.sh test; else scripts/install-deps.sh all-tests; fi
stage="building the tests"

echo "== building nxt-drive and its tests in build/"
cmake -S . -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo -DNXT_DRIVE_TESTS=ON > /dev/null
cmake --build build -j "$jobs"
echo "== running the tests"
stage="running the tests"
ctest --test-dir build --output-on-failure -j "$jobs"
if $quick; then
  echo "== all tests passed (the suite only: --quick)"
  exit 0
fi
stage="building with the sanitizers"

echo "== building with AddressSanitizer and UndefinedBehaviorSanitizer in build-sanitize/"
sanitizers="-fsanitize=address,undefined -fno-sanitize-recover=all -fno-omit-frame-pointer"
CC=clang CXX=clang++ cmake -S . -B build-sanitize -DCMAKE_BUILD_TYPE=Debug -DNXT_DRIVE_TESTS=ON \
  -DNXT_DRIVE_FUZZ=ON -DCMAKE_CXX_FLAGS="$sanitizers -fsanitize=fuzzer-no-link" \
  -DCMAKE_EXE_LINKER_FLAGS="$sanitizers" > /dev/null
cmake --build build-sanitize -j "$jobs"
echo "== running the tests under the sanitizers"
stage="running the tests under the sanitizers"
# The end-to-end tests preload the USB emulation ahead of the sanitizer runtime, which is fine
# here. A report aborts the process, which fails its test.
export ASAN_OPTIONS=verify_asan_link_order=0:detect_leaks=1:abort_on_error=1
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1:abort_on_error=1
# Reports name files and lines only with a symbolizer: the one of Debian's default LLVM, as clang.
export ASAN_SYMBOLIZER_PATH=$(command -v llvm-symbolizer)
ctest --test-dir build-sanitize --output-on-failure -j "$jobs"

stage="building with ThreadSanitizer"
echo "== building with ThreadSanitizer in build-tsan/"
tsan="-fsanitize=thread -fno-omit-frame-pointer"
CC=clang CXX=clang++ cmake -S . -B build-tsan -DCMAKE_BUILD_TYPE=Debug -DNXT_DRIVE_TESTS=ON \
  -DCMAKE_CXX_FLAGS="$tsan" -DCMAKE_EXE_LINKER_FLAGS="$tsan" > /dev/null
cmake --build build-tsan -j "$jobs"
echo "== running the tests under ThreadSanitizer"
stage="running the tests under ThreadSanitizer"
# The end-to-end tests run the program built with it too. GLib and umockdev are not built with
# ThreadSanitizer: the suppressions name them, and nothing of ours.
export TSAN_OPTIONS="halt_on_error=1 abort_on_error=1 suppressions=$PWD/tests/thread_sanitizer.supp \
external_symbolizer_path=$ASAN_SYMBOLIZER_PATH"
ctest --test-dir build-tsan --output-on-failure -j "$jobs"

fuzz_seconds=${FUZZ_SECONDS:-30}
echo "== fuzzing the key loop for ${fuzz_seconds}s (corpus: tests/fuzz/corpus)"
stage="fuzzing the key loop"
# New inputs go to a scratch folder; the corpus in the repository is only read.
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
build-sanitize/tests/key_loop_fuzzer -max_total_time="$fuzz_seconds" -print_final_stats=1 \
  -artifact_prefix="$scratch/" "$scratch" tests/fuzz/corpus 2>&1 | tail -n 12 || {
  echo "the fuzzer found a failing input; it is in $scratch" >&2
  trap - EXIT
  echo "== FAILED while $stage" >&2
  exit 1
}
trap - EXIT
rm -rf "$scratch"

stage="running the real-kernel stage"
echo "== the real-kernel stage: the program in a QEMU guest on Debian's kernel (tests/real_kernel/run.sh)"
real_kernel=0
tests/real_kernel/run.sh build || real_kernel=$?
if [[ $real_kernel -ne 0 && $real_kernel -ne 77 ]]; then
  echo "== FAILED while $stage" >&2
  exit 1
fi

stage="cross-building for Windows"
echo "== the Windows build: nxt-drive.exe and its unit tests (scripts/build-windows.sh)"
scripts/build-windows.sh
stage="running the Windows tests under Wine"
windows=0
scripts/test-windows.sh || windows=$?
if [[ $windows -eq 77 && "${CI:-}" == true ]]; then
  echo "!! under CI a skipped Windows stage is a failure" >&2
  windows=1
fi
if [[ $windows -ne 0 && $windows -ne 77 ]]; then
  echo "== FAILED while $stage" >&2
  exit 1
fi

passed="the suite, the suite under ASan and UBSan, the suite under TSan, ${fuzz_seconds}s of fuzzing"
skipped=()
[[ $real_kernel -eq 77 ]] && skipped+=("THE REAL-KERNEL STAGE WAS SKIPPED (why: above; run it alone with tests/real_kernel/run.sh once that is mended)")
[[ $windows -eq 77 ]] && skipped+=("THE WINDOWS TESTS UNDER WINE WERE SKIPPED (why: above; run them alone with scripts/test-windows.sh)")
if [[ ${#skipped[@]} -gt 0 ]]; then
  echo "== all tests passed: $passed; ${skipped[*]}"
  exit 0
fi
echo "== all tests passed: $passed, the real-kernel stage and the Windows tests and the .exe under Wine"
