#!/usr/bin/env bash
# The project configured afresh in scratch folders:
#   configure_tests.sh frontend SOURCE_DIR SCRATCH [CMAKE_ARGS...]
#       without the front-end's packages configuring stops with its reason,
#       unless the tests' placeholder page is asked for by name;
#   configure_tests.sh run_targets SOURCE_DIR SCRATCH [CMAKE_ARGS...]
#       on a clean build folder, ./dev run builds the program and no test.
set -euo pipefail
what=$1 src=$2 scratch=$3
shift 3
cmake_args=("$@")
rm -rf "$scratch"
mkdir -p "$scratch"
failures=0

fail() {
  echo "FAIL: $*" >&2
  failures=$((failures + 1))
}

configure() { cmake -S "$src" -B "$1" -G Ninja "${cmake_args[@]}" "${@:2}" 2>&1; }

frontend_cases() {
  local bare=$scratch/frontend-bare without=$scratch/frontend-without-modules
  mkdir -p "$bare" "$without"
  echo '{"name": "frontend", "private": true}' > "$without/package.json"
  # front-end folder | extra arguments | what configuring says (empty: it succeeds)
  local rows=(
    "$without||node_modules is missing, so the front-end the program shows cannot be built. Run ./dev build"
    "$bare||No front-end project in $bare"
    "$without|-DKK_PLACEHOLDER_PAGE=ON|"
  )
  local row dir extra said out status n=0
  for row in "${rows[@]}"; do
    IFS='|' read -r dir extra said <<<"$row"
    n=$((n + 1))
    status=0
    # shellcheck disable=SC2086  # extra is one word or none
    out=$(configure "$scratch/build$n" -DBUILD_TESTING=OFF -DKK_FRONTEND_DIR="$dir" $extra) || status=$?
    out=$(tr -s ' \n' ' ' <<<"$out")  # CMake wraps its messages
    if [[ -z $said ]]; then
      [[ $status == 0 ]] || fail "$dir $extra: configuring failed: $out"
    else
      [[ $status != 0 && $out == *"$said"* ]] ||
        fail "$dir $extra: expected a stop saying \"$said\" (exit $status): $out"
    fi
  done
}

run_targets_cases() {
  local build=$scratch/build dry targets planned everything
  # The targets ./dev run asks for, as it says them in a dry run.
  dry=$(env -u KK_JOBS KK_DRY_RUN=1 KK_BUILD_DIR="$build" "$src/dev" run 2>&1)
  targets=$(sed -n "s|^\[dev\] would run: cmake --build $build -j [0-9]* --target ||p" <<<"$dry")
  [[ -n $targets ]] || { fail "./dev run names no targets: $dry"; return; }

  configure "$build" -DBUILD_TESTING=ON >/dev/null || { fail "configuring $build failed"; return; }
  # Every command each build would run in the clean folder.
  # shellcheck disable=SC2086  # the targets are words
  planned=$(ninja -C "$build" -t commands $targets)
  everything=$(ninja -C "$build" -t commands)

  grep -q -- '-o src/app/kavrelkey ' <<<"$planned" ||
    fail "./dev run would not link the program: $planned"
  # ./dev test's build (everything) does hold test suites and the page bundle ...
  grep -q ' tests/' <<<"$everything" || fail "the full build holds no test target"
  grep -q 'pades_page' <<<"$everything" || fail "the full build holds no browser-page bundle"
  # ... and ./dev run's holds none of them.
  if grep -E ' tests/|pades_page|gtest|gmock' <<<"$planned"; then
    fail "./dev run ($targets) would build the steps above"
  fi
}

case $what in
  frontend) frontend_cases ;;
  run_targets) run_targets_cases ;;
  *) echo "usage: configure_tests.sh frontend|run_targets SOURCE_DIR SCRATCH [CMAKE_ARGS...]" >&2; exit 2 ;;
esac
((failures == 0))
