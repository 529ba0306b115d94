# shellcheck shell=bash
# Times the phases of a run for a table at its end. Sourced by a script:
#   . "$here/scripts/phases.sh"
#   phase "sanitizer build"     # starts a phase, ending the one before
#   phase_end                   # ends the current phase (a script's EXIT trap: phase_end failed)
#   phase_table                 # every phase recorded so far, with its time and the total
# Scripts started from one that sourced this first record into the same file (RYN_PHASE_TIMES), so
# the first one's table holds their phases too; phase_table prints only in that first script.
if [ -z "${RYN_PHASE_TIMES:-}" ]; then
  RYN_PHASE_TIMES=$(mktemp "${TMPDIR:-/tmp}/ryn-phases.XXXXXX")
  phase_first=yes
else
  phase_first=""
fi
export RYN_PHASE_TIMES
phase_name=""
phase_started=0

# shellcheck disable=SC2120 # its one argument is optional: a note such as "failed"
phase_end() {
  [ -n "$phase_name" ] || return 0
  printf '%d\t%s%s\n' "$((SECONDS - phase_started))" "$phase_name" "${1:+ ($1)}" >>"$RYN_PHASE_TIMES"
  phase_name=""
}

phase() {
  phase_end
  phase_name=$1
  phase_started=$SECONDS
}

phase_table() {
  phase_end
  [ -n "$phase_first" ] && [ -s "$RYN_PHASE_TIMES" ] || return 0
  echo "time per phase (min:s):"
  awk -F'\t' '{ printf "  %4d:%02d  %s\n", $1 / 60, $1 % 60, $2; total += $1 }
    END { printf "  %4d:%02d  all\n", total / 60, total % 60 }' "$RYN_PHASE_TIMES"
  rm -f "$RYN_PHASE_TIMES"
}
