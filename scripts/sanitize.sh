#!/usr/bin/env bash
# Runs the integration tests that make real takes (model, capture, media, the pickers, the program
# and its shell) under AddressSanitizer + UBSan + LeakSanitizer (build-asan) and ThreadSanitizer
# (build-tsan), with private test services:
#
#   scripts/sanitize.sh [asan|tsan|both]      (both when not given)
#
# Builds only what those tests need. Every report of every process (the test programs and the
# programs they start) is written below one folder and printed at the end; the run fails when a
# test fails or any report was written. scripts/sanitizers/ holds the suppressions: reports whose
# stacks lie wholly in libraries that are not ours.
set -euo pipefail
cd "$(dirname "$0")/.."

jobs=${CORVANDEL_JOBS:-$(nproc)}
case "${1:-both}" in
  asan | tsan) kinds=("$1") ;;
  both) kinds=(asan tsan) ;;
  *) echo "usage: $0 [asan|tsan|both]" >&2; exit 2 ;;
esac

# The test programs that drive takes, and the programs they start.
tests=(integration_model integration_capture integration_sync integration_media integration_app
       integration_shell integration_shell_e2e integration_pickers)
programs=(corvandel corvandel-service corvandel-test-browser)
suppressions=$PWD/scripts/sanitizers
logs=$(mktemp -d "${TMPDIR:-/tmp}/corvandel-sanitize.XXXXXX")
failed=0

for kind in "${kinds[@]}"; do
  build=build-$kind
  started=$SECONDS
  case "$kind" in
    asan) option=CORVANDEL_SANITIZE ;;
    tsan) option=CORVANDEL_TSAN ;;
  esac
  cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Debug "-D$option=ON" >/dev/null
  cmake --build "$build" -j "$jobs" --target "${tests[@]}" "${programs[@]}"

  # The CTest names of those programs' cases (each case runs in a process of its own).
  names=$(ctest --test-dir "$build" -N -V | awk -v wanted=" ${tests[*]} " '
    / Test command: / { command = $0; sub(/^.* Test command: /, "", command); sub(/ ".*$/, "", command)
                        count = split(command, parts, "/"); program = parts[count] }
    / Test +#[0-9]+: / && index(wanted, " " program " ") { sub(/^ *Test +#[0-9]+: /, ""); print }')
  [ -n "$names" ] || { echo "no tests found in $build" >&2; exit 1; }
  pattern="^($(printf '%s\n' "$names" | sed 's/[][\.*^$+?(){}|]/\\&/g' | paste -sd '|'))\$"

  mkdir -p "$logs/$kind"
  report=$logs/$kind/report
  # Quoted: the folders' paths may hold spaces, which separate the sanitizers' options.
  export ASAN_OPTIONS="log_path='$report' detect_leaks=1 print_suppressions=0"
  export LSAN_OPTIONS="suppressions='$suppressions/lsan.supp' print_suppressions=0"
  export UBSAN_OPTIONS="log_path='$report' print_stacktrace=1"
  # Libraries that are not built with ThreadSanitizer order their memory with locks and atomics it
  # cannot see (Qt's futex mutexes and event queues, GLib, x265's thread pool), so what they copy or
  # free through memcpy, free … is not checked; their pthread locks still count. The cost: a race
  # whose one side is such a copy (inside libstdc++'s std::string, say) goes unseen.
  export TSAN_OPTIONS="log_path='$report' suppressions='$suppressions/tsan.supp'
    ignore_noninstrumented_modules=1 second_deadlock_stack=1 print_suppressions=0"
  # Qt Quick draws with its software renderer, on the GUI thread: with OpenGL, Mesa's driver is
  # unloaded before the leak check, so its own leaks carry no library's name to suppress them by,
  # and Qt's render thread meets the GUI thread under locks the thread checker cannot see.
  export QT_QUICK_BACKEND=software
  # Integration tests share one X screen and one sound server: one at a time.
  scripts/with-services.sh -- ctest --test-dir "$build" -R "$pattern" --output-on-failure || failed=1
  unset ASAN_OPTIONS LSAN_OPTIONS UBSAN_OPTIONS TSAN_OPTIONS QT_QUICK_BACKEND

  # A log without a report holds only the statistics of a suppression that matched.
  mapfile -t reports < <(grep -l -E 'WARNING: ThreadSanitizer|ERROR: [A-Za-z]+Sanitizer|runtime error:' \
    "$report".* 2>/dev/null || true)
  for file in "${reports[@]}"; do
    failed=1
    echo "== $kind report of process ${file##*.} ($file)"
    cat "$file"
  done
  echo "$kind: ${#reports[@]} processes with reports"
  echo "$kind: $(( (SECONDS - started) / 60 )) min $(( (SECONDS - started) % 60 )) s"
done

if [ "$failed" = 0 ]; then
  rm -rf "$logs"
else
  echo "reports and logs: $logs"
fi
exit "$failed"
