#!/usr/bin/env bash
# man_test.sh DOCS_DIR: every man page renders with groff without a warning.
set -euo pipefail
status=0
for page in "$1"/*.1 "$1"/*.7; do
  out=$(groff -ww -z -man "$page" 2>&1)
  if [ -n "$out" ]; then echo "$page: $out"; status=1; fi
done
exit $status
