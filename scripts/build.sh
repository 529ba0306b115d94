#!/usr/bin/env bash
# Builds the front end, then configures and builds one build tree.
# Usage: scripts/build.sh <build-dir> [cmake options...]
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
dir=$1; shift
bash "$here/scripts/build-frontend.sh"
cmake -S "$here" -B "$dir" -G Ninja "$@"
cmake --build "$dir"
