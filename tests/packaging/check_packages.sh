#!/bin/sh
# Installs a build tree (cmake --install) and builds its packages into a temporary directory, and
# checks what they hold: exactly the programs, their gzipped manual pages, the README, the change
# log, the configuration schema and the example configurations (on Linux also the Debian copyright
# file and changelog, and no velmo-helper, which configures macOS interfaces only); that the
# programs are stripped and, unpacked from the archive, run; and that lintian finds no error in
# the .deb (skipped with a message when lintian is not installed).
#
#   check_packages.sh SOURCE_DIR BUILD_DIR GENERATOR...
set -u

source_dir=$1
build_dir=$2
shift 2

work=$(mktemp -d "${TMPDIR:-/tmp}/farlo-packaging.XXXXXX") || exit 1
trap 'rm -rf "$work"' EXIT
failed=0

fail() {
  echo "FAIL: $*" >&2
  failed=1
}

# The files an installation must hold, relative to its prefix, sorted.
case $(uname -s) in
  Darwin) helper=libexec/velmo-helper ;;
  *) helper= ;;
esac
{
  echo bin/farlo
  [ -n "$helper" ] && echo "$helper"
  echo share/doc/farlo/CHANGELOG.md
  echo share/doc/farlo/README.md
  echo share/doc/farlo/farlo.schema.json
  if [ -z "$helper" ]; then
    echo share/doc/farlo/changelog.gz
    echo share/doc/farlo/copyright
  fi
  for doc in "$source_dir"/docs/*.md; do
    echo "share/doc/farlo/docs/${doc##*/}"
  done
  for example in "$source_dir"/config/examples/*.json; do
    echo "share/doc/farlo/examples/${example##*/}"
  done
  echo share/man/man1/farlo.1.gz
  [ -n "$helper" ] && echo share/man/man8/velmo-helper.8.gz
} | LC_ALL=C sort >"$work/expected"

# Compares a package's file list (one path a line, prefix already removed) with the expected one.
compare_list() {
  LC_ALL=C sort "$2" >"$2.sorted"
  if ! diff -u "$work/expected" "$2.sorted" >"$work/diff"; then
    fail "$1 does not hold the expected files (- missing, + unexpected):"
    cat "$work/diff" >&2
  fi
}

# Runs PROGRAM -h; it must exit 0 and write the usage text, naming FLAG, to standard error.
check_help() {
  "$1" -h >"$work/help.out" 2>"$work/help.err"
  status=$?
  [ "$status" -eq 0 ] || fail "$1 -h exited with $status"
  [ -s "$work/help.out" ] && fail "$1 -h wrote to standard output"
  grep -q "^Usage of $1:\$" "$work/help.err" || fail "$1 -h printed no usage line"
  grep -q "^  -$2 string\$" "$work/help.err" || fail "$1 -h does not list -$2"
}

# Every program of an installation is stripped of its symbols.
check_stripped() {
  for program in "$1/bin/farlo" ${helper:+"$1/$helper"}; do
    case $(file -b "$program") in
      *"not stripped"*) fail "$program is not stripped" ;;
    esac
  done
}

if ! command -v file >/dev/null 2>&1; then
  echo "FAIL: file is not installed; cpack needs it to strip the programs" >&2
  exit 1
fi

if ! cmake --install "$build_dir" --prefix "$work/installed" >"$work/install.log" 2>&1; then
  cat "$work/install.log" >&2
  echo "FAIL: cmake --install failed" >&2
  exit 1
fi
(cd "$work/installed" && find . -type f | sed 's|^\./||') >"$work/installed.list"
compare_list "cmake --install" "$work/installed.list"
check_stripped "$work/installed"

if ! cpack --config "$build_dir/CPackConfig.cmake" -B "$work/packages" >"$work/cpack.log" 2>&1; then
  cat "$work/cpack.log" >&2
  echo "FAIL: cpack failed" >&2
  exit 1
fi

# The one package file of a kind, or nothing.
package_file() {
  for file in "$work"/packages/*"$1"; do
    [ -f "$file" ] && echo "$file"
  done
}

for generator in "$@"; do
  case $generator in
    TGZ)
      archive=$(package_file .tar.gz)
      [ -n "$archive" ] || { fail "no .tar.gz was built"; continue; }
      # Every entry lies under one top directory named after the package.
      tar -tzf "$archive" | grep -v '/$' >"$work/tgz.raw"
      top=$(sed -n '1s|/.*||p' "$work/tgz.raw")
      [ -n "$top" ] || { fail "the .tar.gz holds no files"; continue; }
      if grep -v "^$top/" "$work/tgz.raw" >"$work/outside"; then
        fail "the .tar.gz holds files outside $top/:"
        cat "$work/outside" >&2
      fi
      sed "s|^$top/||" "$work/tgz.raw" >"$work/tgz.list"
      compare_list "the .tar.gz" "$work/tgz.list"
      mkdir "$work/unpacked"
      tar -xzf "$archive" -C "$work/unpacked" || fail "the .tar.gz does not unpack"
      check_stripped "$work/unpacked/$top"
      check_help "$work/unpacked/$top/bin/farlo" config
      [ -n "$helper" ] && check_help "$work/unpacked/$top/$helper" f
      ;;
    DEB)
      deb=$(package_file .deb)
      [ -n "$deb" ] || { fail "no .deb was built"; continue; }
      if ! command -v dpkg-deb >/dev/null 2>&1; then
        echo "dpkg-deb is not installed: the .deb's contents are not checked" >&2
        continue
      fi
      dpkg-deb -c "$deb" | awk '$1 !~ /^d/ { print $NF }' | sed 's|^\./usr/||' >"$work/deb.list"
      compare_list "the .deb" "$work/deb.list"
      for field in Package Version Architecture Maintainer Description; do
        [ -n "$(dpkg-deb -f "$deb" "$field")" ] || fail "the .deb has no $field field"
      done
      mkdir "$work/deb"
      dpkg-deb -x "$deb" "$work/deb" && check_stripped "$work/deb/usr"
      if command -v lintian >/dev/null 2>&1; then
        # Errors fail; warnings and the rest are shown. Run as root, lintian warns about that on
        # standard error, which is left out.
        lintian "$deb" >"$work/lintian.out" 2>/dev/null
        if grep -q '^E: ' "$work/lintian.out"; then
          fail "lintian finds errors in the .deb:"
        fi
        cat "$work/lintian.out" >&2
      else
        echo "lintian is not installed: the .deb is not checked with it" >&2
      fi
      ;;
    *)
      fail "no check for the $generator generator"
      ;;
  esac
done

exit "$failed"
