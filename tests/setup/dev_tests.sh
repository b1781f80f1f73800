#!/usr/bin/env bash
# ./dev as a newcomer meets it, under KK_DRY_RUN=1 or with stand-in tools,
# so that nothing is installed or built:
#   dev_tests.sh jobs SOURCE_DIR SCRATCH  compile jobs sized by memory and cores
#   dev_tests.sh node SOURCE_DIR SCRATCH  the Node.js and npm check before npm ci
set -euo pipefail
what=$1 src=$2 scratch=$3
rm -rf "$scratch"
mkdir -p "$scratch"
GiB=$((1024 * 1024))
cores=$(nproc)
failures=0

fail() {
  echo "FAIL: $*" >&2
  failures=$((failures + 1))
}

# dev ARGS...: ./dev with none of the caller's sizing variables.
dev() {
  env -u KK_JOBS -u CMAKE_BUILD_PARALLEL_LEVEL -u KK_MEM_AVAILABLE_KIB -u KK_DRY_RUN \
    KK_BUILD_DIR="$scratch/build" KK_FUZZ_BUILD_DIR="$scratch/build-fuzz" "$@"
}

min() { echo $(($1 < $2 ? $1 : $2)); }

jobs_cases() {
  # settings | expected jobs
  local rows=(
    "KK_MEM_AVAILABLE_KIB=0|1"
    "KK_MEM_AVAILABLE_KIB=$GiB|1"
    "KK_MEM_AVAILABLE_KIB=$((3 * GiB))|$(min 2 "$cores")"
    "KK_MEM_AVAILABLE_KIB=$((6 * GiB + GiB / 2))|$(min 4 "$cores")"
    "KK_MEM_AVAILABLE_KIB=$((2 * cores * GiB))|$cores"
    "KK_MEM_AVAILABLE_KIB=$GiB KK_JOBS=3|3"
    "KK_MEM_AVAILABLE_KIB=$GiB CMAKE_BUILD_PARALLEL_LEVEL=5|5"
    "KK_JOBS=2 CMAKE_BUILD_PARALLEL_LEVEL=5|2"
  )
  local row settings expected got
  for row in "${rows[@]}"; do
    IFS='|' read -r settings expected <<<"$row"
    # shellcheck disable=SC2086  # settings are NAME=VALUE words
    got=$(dev $settings "$src/dev" jobs) || fail "$settings ./dev jobs: exit $?"
    [[ $got == "$expected" ]] || fail "$settings ./dev jobs: $got jobs, expected $expected"
  done

  # Settings that are no number stop the run and name the variable.
  for settings in KK_JOBS=0 KK_JOBS=many CMAKE_BUILD_PARALLEL_LEVEL=-1 KK_MEM_AVAILABLE_KIB=lots; do
    local out status=0
    out=$(dev "$settings" "$src/dev" jobs 2>&1) || status=$?
    [[ $status == 2 && $out == *"${settings%%=*} must be a whole number"* ]] ||
      fail "$settings ./dev jobs: exit $status, \"$out\""
  done

  # ./dev build itself: a low memory budget gives it fewer jobs than a large one.
  local low high
  low=$(dev KK_DRY_RUN=1 KK_MEM_AVAILABLE_KIB=$((2 * GiB)) "$src/dev" build 2>&1) || fail "dry ./dev build: $low"
  high=$(dev KK_DRY_RUN=1 KK_MEM_AVAILABLE_KIB=$((64 * cores * GiB)) "$src/dev" build 2>&1) ||
    fail "dry ./dev build: $high"
  grep -qxF "[dev] would run: cmake --build $scratch/build -j 1" <<<"$low" ||
    fail "./dev build with 2 GiB available does not build with one job: $low"
  grep -qxF "[dev] would run: cmake --build $scratch/build -j $cores" <<<"$high" ||
    fail "./dev build with plenty of memory does not build with $cores jobs: $high"
  [[ ! -e $scratch/build ]] || fail "a dry ./dev build made its build folder"

  # A compiler killed for want of memory: ./dev says how to retry with fewer
  # jobs. A stand-in cmake configures nothing and builds as the row says;
  # dpkg-query finds every package, so that nothing is installed.
  local bin=$scratch/killed-bin
  mkdir -p "$bin"
  stub_tools "$bin" v22.12.0 10.9.2
  cat > "$bin/dpkg-query" <<'SH'
#!/bin/sh
shift 2
for p; do echo "$p install ok installed"; done
SH
  chmod +x "$bin/dpkg-query"
  cat > "$bin/cmake" <<'SH'
#!/bin/sh
[ "$1" = --build ] || { mkdir -p "$4"; exit 0; }
echo "[1/9] Building CXX object src/ws_server/CMakeFiles/kk_ws_server.dir/server.cpp.o"
echo "$STUB_BUILD_OUTPUT"
exit 1
SH
  chmod +x "$bin/cmake"
  # jobs | what the compiler said | what ./dev says after it
  local killed="c++: fatal error: Killed signal terminated program cc1plus"
  rows=(
    "8|$killed|retry with fewer: KK_JOBS=4 ./dev build"
    "3|clang++-16: error: unable to execute command: Killed|retry with fewer: KK_JOBS=1 ./dev build"
    "1|$killed|even with one job; close other programs and run ./dev build again"
    "8|server.cpp:12:1: error: expected ';'|"
  )
  local jobs output said out status
  for row in "${rows[@]}"; do
    IFS='|' read -r jobs output said <<<"$row"
    status=0
    out=$(dev PATH="$bin:$PATH" KK_JOBS="$jobs" STUB_BUILD_OUTPUT="$output" "$src/dev" build 2>&1) || status=$?
    [[ $status != 0 && $out == *"$output"* ]] || fail "build failing with \"$output\": exit $status: $out"
    if [[ -n $said ]]; then
      [[ $out == *"$said"* ]] || fail "$jobs jobs, \"$output\": expected \"$said\": $out"
    else
      [[ $out != *"was killed"* ]] || fail "an ordinary compile error taken for a killed compiler: $out"
    fi
  done
}

# stub_tools DIR NODE_VERSION NPM_VERSION: node and npm stand-ins answering
# those versions (or STUB_NODE, STUB_NPM); an empty version is a tool not there.
stub_tools() {
  local tool version
  for tool in node npm; do
    version=$2
    [[ $tool == npm ]] && version=$3
    cat > "$1/$tool" <<SH
#!/bin/sh
version=\${STUB_${tool^^}-$version}
[ -n "\$version" ] || exit 127
[ "\$1" = --version ] && echo "\$version"
exit 0
SH
    chmod +x "$1/$tool"
  done
}

node_cases() {
  local bin=$scratch/bin
  mkdir -p "$bin"
  stub_tools "$bin" "" ""
  # node | npm | what ./dev says (empty: it goes on to configure)
  local rows=(
    "v18.20.4|9.2.0|this machine has Node.js v18.20.4"
    "v20.18.3|10.8.2|this machine has Node.js v20.18.3"
    "v20.19.0|10.8.2|"
    "v21.7.3|10.5.0|this machine has Node.js v21.7.3"
    "v22.11.0|10.9.0|this machine has Node.js v22.11.0"
    "v22.12.0|10.9.0|"
    "v24.4.1|11.4.2|"
    "v20.20.2||npm is not installed"
    "v20.19.0|6.14.18|this machine has npm 6.14.18"
    "||Node.js is not installed"
  )
  local row node npm said out status
  for row in "${rows[@]}"; do
    IFS='|' read -r node npm said <<<"$row"
    status=0
    out=$(dev PATH="$bin:$PATH" STUB_NODE="$node" STUB_NPM="$npm" KK_DRY_RUN=1 "$src/dev" build 2>&1) || status=$?
    if [[ -z $said ]]; then
      [[ $status == 0 && $out == *"would run: cmake -S"* ]] || fail "node $node, npm $npm: refused ($status): $out"
    else
      [[ $status == 1 && $out == *"$said"* && $out != *"would run: cmake"* ]] ||
        fail "node $node, npm $npm: expected \"$said\" and a stop ($status): $out"
      # What to install, as a command to paste.
      [[ $out == *"https://deb.nodesource.com/setup_22.x"* && $out == *"sudo apt-get install -y nodejs"* ]] ||
        fail "node $node, npm $npm: no install command: $out"
    fi
  done
}

case $what in
  jobs) jobs_cases ;;
  node) node_cases ;;
  *) echo "usage: dev_tests.sh jobs|node SOURCE_DIR SCRATCH" >&2; exit 2 ;;
esac
((failures == 0))
