#!/bin/sh
# Formats every manual page given with each formatter found here, all warnings on; any warning
# fails. Exits 77 (skipped) when none of the formatters is installed.
set -u

failed=0
checked=0

# Runs a formatter, named by the first argument; its standard error must stay empty.
check() {
  formatter=$1
  shift
  if ! messages=$("$@" 2>&1 >/dev/null); then
    echo "FAIL: $page: $formatter exited with an error" >&2
    printf '%s\n' "$messages" >&2
    failed=1
  elif [ -n "$messages" ]; then
    echo "FAIL: $page: $formatter warns:" >&2
    printf '%s\n' "$messages" >&2
    failed=1
  fi
  checked=1
}

for page in "$@"; do
  [ -r "$page" ] || { echo "FAIL: cannot read $page" >&2; exit 1; }
  if command -v groff >/dev/null 2>&1; then
    check groff groff -t -man -ww -z -Tutf8 "$page"
  fi
  # Only man-db's man knows --warnings; it formats the page as a reader's man would.
  if man --version 2>/dev/null | grep -q '^man'; then
    check man env MANWIDTH=80 man --warnings -E UTF-8 -l "$page"
  fi
  if command -v mandoc >/dev/null 2>&1; then
    check mandoc mandoc -T lint -W warning "$page"
  fi
done

if [ "$checked" -eq 0 ]; then
  echo "no manual page formatter (groff, man-db, mandoc) installed" >&2
  exit 77
fi
exit "$failed"
