#!/bin/sh
# Checks the service examples with the tools of the service managers that read them: the systemd
# unit with systemd-analyze (its farlo path pointed at the built program, which must exist for
# the check), the launchd job with plutil or, elsewhere, as well-formed XML. Any message fails.
# Exits 77 (skipped) when none of the tools is installed.
#
#   check_contrib.sh SOURCE_DIR FARLO_BINARY
set -u

source_dir=$1
farlo=$2

work=$(mktemp -d "${TMPDIR:-/tmp}/farlo-contrib.XXXXXX") || exit 1
trap 'rm -rf "$work"' EXIT
failed=0
checked=0

# Runs a checker, named by the first argument; it must succeed without a message.
check() {
  checker=$1
  shift
  if ! messages=$("$@" 2>&1) || [ -n "$messages" ]; then
    echo "FAIL: $checker:" >&2
    printf '%s\n' "$messages" >&2
    failed=1
  fi
  checked=1
}

unit="$source_dir/contrib/farlo.service"
if command -v systemd-analyze >/dev/null 2>&1; then
  grep -q '^ExecStart=/usr/bin/farlo ' "$unit" || { echo "FAIL: $unit does not start /usr/bin/farlo" >&2; exit 1; }
  sed "s|^ExecStart=/usr/bin/farlo |ExecStart=$farlo |" "$unit" >"$work/farlo.service"
  check systemd-analyze systemd-analyze verify --man=no "$work/farlo.service"
fi

job="$source_dir/contrib/com.example.farlo.plist"
if command -v plutil >/dev/null 2>&1; then
  if ! messages=$(plutil -lint "$job" 2>&1); then
    echo "FAIL: plutil: $messages" >&2
    failed=1
  fi
  checked=1
elif command -v xmllint >/dev/null 2>&1; then
  check xmllint xmllint --noout --nonet "$job"
fi

if [ "$checked" -eq 0 ]; then
  echo "neither systemd-analyze nor plutil nor xmllint is installed" >&2
  exit 77
fi
exit "$failed"
