#!/usr/bin/env bash
# The dependency check passes on this tree and fails on each kind of crossing, put one at a time
# into a copy of src/ and platform/. Usage: scripts/check_deps_test.sh
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
check="$here/scripts/check_deps.sh"

bash "$check" "$here" >/dev/null || { echo "FAIL: the check refuses the tree itself" >&2; exit 1; }

copy=$(mktemp -d)
# The check runs over the whole copy once per case below, and each case changes one file: every
# other file's namespaces are read once and kept.
export RYN_NAMESPACES_CACHE
RYN_NAMESPACES_CACHE=$(mktemp -d)
trap 'rm -rf "$copy" "$RYN_NAMESPACES_CACHE"' EXIT
cp -r "$here/src" "$here/platform" "$here/testing" "$copy/"

# file to change | line to add (an include or a namespace block) | what the report must name
cases=(
  "src/wire/frame.hpp|#include \"host/engine.hpp\"|wire includes host/engine.hpp"
  "src/host/engine.hpp|#include \"viewer/events.hpp\"|host includes viewer/events.hpp"
  "src/media/source/chunk_channel.hpp|#include \"files/digest.hpp\"|media includes files/digest.hpp"
  "src/base/result.hpp|#include \"platform/protect/protect.hpp\"|base includes platform/protect/protect.hpp"
  "src/app/program/main.cpp|#include \"testing/temp_dir.hpp\"|includes test helper testing/temp_dir.hpp"
  "platform/protect/protect.cpp|#include \"testing/temp_dir.hpp\"|includes test helper testing/temp_dir.hpp"
  "platform/capture/backend.hpp|#include \"wire/frame.hpp\"|platform/capture includes wire/frame.hpp"
  "platform/convert/video_processor.hpp|#include \"platform/capture/backend.hpp\"|platform/convert includes platform/capture/backend.hpp"
  "platform/x11/connect.hpp|#include \"platform/input/input_backend.hpp\"|platform/x11 includes platform/input/input_backend.hpp"
  "src/wire/frame.cpp|#include \"frame.hpp\"|not a file spelled from src/ or the root"
  "src/updater/install.cpp|#include \"app/audit/audit_log.hpp\"|updater includes app/audit/audit_log.hpp"
  "src/updater/install.cpp|#include \"viewer/viewer_state.hpp\"|updater includes viewer/viewer_state.hpp"
  "src/logs/text_log.cpp|#include \"identity/known_hosts.hpp\"|logs includes identity/known_hosts.hpp"
  "src/text/display_texts.cpp|#include \"wire/text_clean.hpp\"|text includes wire/text_clean.hpp"
  "src/app/hosting/hosting.hpp|#include \"app/shell/app_state.hpp\"|app/hosting includes app/shell/app_state.hpp"
  "src/app/hosting/hosting.cpp|#include <app/shell/app_state.hpp>|app/hosting includes app/shell/app_state.hpp"
  "src/wire/frame.hpp|#  include <host/engine.hpp>|wire includes host/engine.hpp"
  "platform/capture/backend.hpp|#include <testing/temp_dir.hpp>|includes test helper testing/temp_dir.hpp"
  "src/app/settings/settings.cpp|#include \"app/hosting/host_state.hpp\"|app/settings includes app/hosting/host_state.hpp"
  "src/app/commands/command_call.hpp|#include \"app/program/main.cpp\"|app/commands includes app/program/main.cpp"
  "src/app/audit/audit_log.hpp|#include \"app/crash/fault_hook.hpp\"|app/audit includes app/crash/fault_hook.hpp"
  "src/wire/frame.hpp|namespace ryn::host { int stray; }|declares ryn::host; its folder's namespace is ryn::wire"
  "src/host/admission/cooldowns.hpp|namespace ryn::host { int stray; }|its folder's namespace is ryn::host::admission"
  "platform/encoder/transform.hpp|namespace ryn::platform::mf { int stray; }|its folder's namespace is ryn::platform::encoder"
  "testing/co_assert.hpp|namespace ryn::test { int stray; }|its folder's namespace is ryn::testing"
  "src/wire/frame.hpp|namespace ryn::host\n{ int stray; }|declares ryn::host; its folder's namespace is ryn::wire"
  "src/wire/frame.hpp|namespace host { int stray; }|declares host; its folder's namespace is ryn::wire"
  "src/wire/frame.hpp|namespace /* ryn::wire */ ryn::host { int stray; }|declares ryn::host; its folder's namespace is ryn::wire"
  "src/wire/frame.hpp|namespace ryn::wire { namespace host { int stray; } }|declares ryn::wire::host; its folder's namespace is ryn::wire"
  "src/host/engine.hpp|namespace ryn {\nnamespace host {\nnamespace session { int stray; }\n}\n}|declares ryn::host::session; its folder's namespace is ryn::host"
  "src/wire/frame.cpp|namespace {\nnamespace host { int stray; }\n}|declares host; its folder's namespace is ryn::wire"
  "src/wire/frame.hpp|namespace ryn::wire::cbor { int stray; }|declares ryn::wire::cbor; its folder's namespace is ryn::wire"
)
failed=0
for c in "${cases[@]}"; do
  IFS='|' read -r file line expected <<<"$c"
  target="$copy/$file"
  [ -f "$target" ] || { echo "FAIL: $file is missing from the copy" >&2; failed=1; continue; }
  cp "$target" "$target.orig"
  printf '%b\n' "$line" >>"$target"
  if out=$(bash "$check" "$copy" 2>&1); then
    echo "FAIL: $file with $line passed the check" >&2
    failed=1
  elif ! grep -qF "$file:" <<<"$out" || ! grep -qF "$expected" <<<"$out"; then
    echo "FAIL: $file with $line was reported as: $out" >&2
    failed=1
  fi
  mv "$target.orig" "$target"
done
# What the compiler does not read as a namespace block, or what the rule allows: a block that only
# forward-declares another folder's class is that folder's namespace; detail and groups of constants
# nest inside a folder's namespace; text in comments, strings and preprocessor lines declares nothing.
accepted=(
  'namespace ryn::host {\nclass Engine;\n}'
  'namespace ryn {\nnamespace wire\n{\nnamespace detail { int fine; }\nnamespace limits { constexpr int fine = 1; }\n}\n}'
  '// namespace ryn::host { int x; }\n/* namespace host {\n} */'
  'namespace ryn::wire {\nconst char* fine = "namespace host { int x; }";\nconst char* raw = R"x(namespace host { })x";\n}'
  '#include <net/if.h>\n#include <asio.hpp>\n#include <vector>'
  '#define RYN_NAMES namespace host { int x; }\nusing namespace std;\nnamespace ryn::wire { namespace chrono_names = std::chrono; }'
)
for text in "${accepted[@]}"; do
  printf '%b\n' "$text" >>"$copy/src/wire/frame.cpp"
  out=$(bash "$check" "$copy" 2>&1) || { echo "FAIL: refused: $text: $out" >&2; failed=1; }
  cp "$here/src/wire/frame.cpp" "$copy/src/wire/frame.cpp"
done
# A check that looked at nothing must not pass: a namespace reader that fails or reads nothing, a
# tree without sources. The check runs from a copy of the scripts with a reader standing in.
mkdir "$copy/scripts"
cp "$check" "$copy/scripts/check_deps.sh"
readers=(
  "import sys; sys.exit(1)|the namespace reader (scripts/namespaces.py) failed"
  "pass|found no namespace block"
)
for r in "${readers[@]}"; do
  IFS='|' read -r code expected <<<"$r"
  printf '%s\n' "$code" >"$copy/scripts/namespaces.py"
  if out=$(bash "$copy/scripts/check_deps.sh" "$copy" 2>&1); then
    echo "FAIL: the check passed with a namespace reader that runs '$code': $out" >&2
    failed=1
  elif ! grep -qF "$expected" <<<"$out"; then
    echo "FAIL: with a namespace reader that runs '$code' the check said: $out" >&2
    failed=1
  fi
done
rm -r "$copy/scripts"
empty=$(mktemp -d)
mkdir "$empty/src" "$empty/platform"
if out=$(bash "$check" "$empty" 2>&1); then
  echo "FAIL: the check passed on a tree without sources: $out" >&2
  failed=1
fi
rm -r "$empty"
# With every change undone the copy passes again.
bash "$check" "$copy" >/dev/null || { echo "FAIL: the restored copy is refused" >&2; failed=1; }
[ "$failed" -eq 0 ] && echo "dependency check test: ${#cases[@]} crossings and misplaced namespaces caught"
exit "$failed"
