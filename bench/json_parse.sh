#!/usr/bin/env bash
# The strict JSON reader's peak memory on a large string document.
#   bash bench/json_parse.sh [MIB]        (default 64)
set -euo pipefail
ROOT=$(cd "$(dirname "$0")/.." && pwd)
BUILD=${KK_BUILD_DIR:-$ROOT/build}
BENCH=$BUILD/bench/kk_json_bench
[[ -x $BENCH ]] || { echo "build first: $BENCH missing" >&2; exit 1; }
"$BENCH" "${1:-64}"
