#!/bin/sh
# Builds the libFuzzer targets: the library and the targets compiled by clang with AddressSanitizer
# and UndefinedBehaviorSanitizer, each target linked with libFuzzer's main.
#
#   fuzz/build.sh [build folder]        (default: build-fuzz at the top of the clone)
#
# JOBS sets the build's parallelism (default 1). Then run a target on a working corpus seeded
# from its seed folder (new inputs go to the first folder, so the seeds stay small), e.g.
#   mkdir -p /tmp/corpus && build-fuzz/fuzz_dates_instant -jobs=1 -max_total_time=300 \
#       /tmp/corpus fuzz/corpus/dates_instant
# fuzz/run.sh does that for every target in turn. Targets: fuzz_record_reader, fuzz_mcp_line,
# fuzz_tool_arguments, fuzz_dates_instant, fuzz_text_normalize, fuzz_json_round_trip,
# fuzz_import_rows, fuzz_backup_verifier, fuzz_http_request, fuzz_login_form, fuzz_broker_line,
# fuzz_vault_envelope, fuzz_link_references, fuzz_provider_response, fuzz_document_text,
# fuzz_chat_history, fuzz_link_references_compare, fuzz_remote_token, fuzz_central_request,
# fuzz_token_file, fuzz_bot_files, fuzz_runtime_answer, fuzz_remote_serve, fuzz_upload_fields,
# fuzz_blob_envelope, fuzz_upstream_head.
set -eu
here=$(cd "$(dirname "$0")" && pwd)
build=${1:-"$here/../build-fuzz"}
flags="-fsanitize=fuzzer-no-link,address,undefined -fno-sanitize-recover=undefined"
flags="$flags -fno-omit-frame-pointer -g -O1"
CC=clang CXX=clang++ cmake -S "$here" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=None \
  -DCMAKE_CXX_FLAGS="$flags" >/dev/null
cmake --build "$build" -j "${JOBS:-1}" --target \
  fuzz_record_reader fuzz_mcp_line fuzz_tool_arguments fuzz_dates_instant fuzz_text_normalize \
  fuzz_json_round_trip fuzz_import_rows fuzz_backup_verifier fuzz_http_request fuzz_login_form \
  fuzz_broker_line fuzz_vault_envelope fuzz_link_references fuzz_provider_response \
  fuzz_document_text fuzz_chat_history fuzz_link_references_compare fuzz_remote_token \
  fuzz_central_request fuzz_token_file fuzz_bot_files fuzz_runtime_answer fuzz_remote_serve \
  fuzz_upload_fields fuzz_blob_envelope fuzz_upstream_head
