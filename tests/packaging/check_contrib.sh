#!/bin/sh
# Checks the service examples, as configured into the build tree for the installation prefix,
# with the tools of the service managers that read them: the systemd unit with systemd-analyze
# (its farlo path pointed at the built program, which must exist for the check), which must also
# rate its exposure 2.0 or lower; the launchd job with plutil or, elsewhere, as well-formed XML.
# Both must start farlo from the prefix's bin directory. Any message fails. Exits 77 (skipped)
# when none of the tools is installed.
#
#   check_contrib.sh CONFIGURED_CONTRIB_DIR INSTALL_BINDIR FARLO_BINARY
set -u

contrib=$1
bindir=$2
farlo=$3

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

unit="$contrib/farlo.service"
grep -q "^ExecStart=$bindir/farlo " "$unit" || { echo "FAIL: $unit does not start $bindir/farlo" >&2; exit 1; }
job="$contrib/farlo.plist"
grep -q "<string>$bindir/farlo</string>" "$job" || { echo "FAIL: $job does not start $bindir/farlo" >&2; exit 1; }

if command -v systemd-analyze >/dev/null 2>&1; then
  sed "s|^ExecStart=$bindir/farlo |ExecStart=$farlo |" "$unit" >"$work/farlo.service"
  check systemd-analyze systemd-analyze verify --man=no "$work/farlo.service"
  # Offline rating came with systemd 250; older ones rate only loaded units.
  if systemd-analyze security --help 2>/dev/null | grep -q -- --offline; then
    if ! systemd-analyze security --offline=yes --threshold=20 --no-pager "$work/farlo.service" >"$work/security" 2>&1; then
      echo "FAIL: systemd-analyze security rates the unit's exposure above 2.0:" >&2
      grep -E '^(✗|→)' "$work/security" >&2
      failed=1
    fi
  fi
fi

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
