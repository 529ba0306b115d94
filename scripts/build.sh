#!/usr/bin/env bash
# Builds the front end, then configures and builds one build tree.
# Usage: scripts/build.sh <build-dir> [cmake options...]
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
dir=$1; shift
bash "$here/scripts/build-frontend.sh"
# A tree configured with another compiler than the one asked for starts again: CMake would drop its
# cache on the change and configure once without the options given here (a sanitizer tree without
# the sanitizers).
for arg in "$@"; do
  case $arg in
    -DCMAKE_CXX_COMPILER=*)
      # A compiler that is not installed is CMake's to report, by name.
      found=$(command -v "${arg#*=}") || continue
      wanted=$(readlink -f "$found")
      cached=$(sed -n 's/^CMAKE_CXX_COMPILER:[A-Z]*=//p' "$dir/CMakeCache.txt" 2>/dev/null || true)
      if [ -n "$cached" ] && [ "$(readlink -f "$cached")" != "$wanted" ]; then
        echo "$dir was configured with $cached; configuring it again with $wanted"
        rm -rf "$dir/CMakeCache.txt" "$dir/CMakeFiles"
      fi
      ;;
  esac
done
cmake -S "$here" -B "$dir" -G Ninja "$@"
cmake --build "$dir"
