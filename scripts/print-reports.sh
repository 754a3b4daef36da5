#!/usr/bin/env bash
# Prints every report file in a sanitizer's report folder and fails when there is one:
#   scripts/print-reports.sh FOLDER NAME
# FOLDER is where the sanitizer's log_path points; NAME says which reports they are in the output.
set -euo pipefail
folder=$1 name=$2
shopt -s nullglob
found=("$folder"/*)
if [ ${#found[@]} -eq 0 ]; then exit 0; fi
echo "== ${#found[@]} $name report file(s) in $folder"
for f in "${found[@]}"; do
  echo "== $f"
  cat "$f"
done
exit 1
