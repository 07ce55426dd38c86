#!/bin/sh
# Builds the libFuzzer targets (fuzz/build.sh) and runs each in turn for FUZZ_SECONDS seconds
# (default 60), one fuzzer process at a time, then prints one line per target: executions, speed,
# final coverage (cov), features (ft) and crashes. FUZZ_TARGETS, when set, names the targets to run
# (without the fuzz_ prefix), e.g. FUZZ_TARGETS="login_form broker_line".
#
#   fuzz/run.sh [build folder]          (default: build-fuzz at the top of the clone)
#
# Each target works on a corpus in a temporary folder seeded from fuzz/corpus/<target>, so new
# inputs never land among the committed seeds. A crashing input is kept in
# <build folder>/fuzz-crashes/<target>/ with the fuzzer's log; the script then exits 1.
set -eu
here=$(cd "$(dirname "$0")" && pwd)
build=${1:-"$here/../build-fuzz"}
seconds=${FUZZ_SECONDS:-60}
targets=${FUZZ_TARGETS:-"record_reader mcp_line tool_arguments dates_instant text_normalize
  json_round_trip import_rows backup_verifier http_request login_form broker_line vault_envelope
  link_references provider_response document_text chat_history link_references_compare
  remote_token central_request token_file bot_files runtime_answer remote_serve upload_fields
  blob_envelope upstream_head"}

"$here/build.sh" "$build"
# Several targets write scratch vaults and sync every file; on a memory file system a sync costs
# nothing, which keeps them at hundreds of executions a second instead of tens.
if [ -z "${TMPDIR:-}" ] && [ -d /dev/shm ] && [ -w /dev/shm ]; then
  TMPDIR=/dev/shm
  export TMPDIR
fi
build=$(cd "$build" && pwd)
work=$(mktemp -d "${TMPDIR:-/tmp}/tsl-fuzz-run-XXXXXX")
trap 'rm -rf "$work"' EXIT
trap 'exit 130' INT TERM

crashed=0
printf '%-18s %12s %8s %7s %8s  %s\n' target executions exec/s cov ft crashes
for target in $targets; do
  folder="$work/$target"
  mkdir -p "$folder/corpus" "$folder/artifacts"
  # With -jobs the fuzzer runs in a child process that logs to fuzz-0.log in the working folder.
  status=0
  (cd "$folder" && "$build/fuzz_$target" -jobs=1 -max_total_time="$seconds" -timeout=60 \
    -artifact_prefix="$folder/artifacts/" corpus "$here/corpus/$target" >run.log 2>&1) ||
    status=$?
  log="$folder/fuzz-0.log"
  [ -f "$log" ] || log="$folder/run.log"
  # The last status line ("#N DONE cov: … ft: … exec/s: …") holds the final figures.
  figures=$(awk '/^#[0-9]+/ && / cov: / {
      n = substr($1, 2); cov = ft = speed = "-"
      for (i = 2; i < NF; i++) {
        if ($i == "cov:") cov = $(i + 1)
        if ($i == "ft:") ft = $(i + 1)
        if ($i == "exec/s:") speed = $(i + 1)
      }
      last = n " " speed " " cov " " ft
    }
    END { print (last == "" ? "- - - -" : last) }' "$log")
  found=$(find "$folder/artifacts" -type f ! -name 'slow-unit-*' | head -n 1)
  result=0
  if [ "$status" -ne 0 ] || [ -n "$found" ]; then
    crashed=1
    keep="$build/fuzz-crashes/$target"
    rm -rf "$keep"
    mkdir -p "$keep"
    cp "$log" "$keep/fuzz.log"
    result="$keep/fuzz.log (exit status $status)"
    if [ -n "$found" ]; then
      cp "$found" "$keep/"
      result="$keep/$(basename "$found")"
    fi
  fi
  # shellcheck disable=SC2086
  printf '%-18s %12s %8s %7s %8s  %s\n' "$target" $figures "$result"
done
exit "$crashed"
