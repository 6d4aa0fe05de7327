#!/usr/bin/env bash
# Soak benchmark: builds the load program (soak/soak.cpp) if needed, then runs farlo under mixed
# TCP and UDP load on loopback and reports its descriptors, memory and errors over time.
#
#   soak/run.sh [--minutes M] [--farlo PATH] [--interval S] [--tcp-clients N] [--streams N]
#               [--udp-clients N] [--settle S]
#
# Defaults: 10 minutes of load, build/release/farlo/farlo, a line every 10 s. Exit status 0 when
# the run found nothing wrong. The compiler is $CXX (default c++); $CXXFLAGS is added, e.g. the
# include directory of a standalone Asio installed outside the compiler's default paths.
set -euo pipefail

root="$(cd "$(dirname "$0")/.." && pwd)"
program="$root/build/soak/soak"

args=()
have_farlo=no
for arg in "$@"; do
  args+=("$arg")
  case "$arg" in
    --farlo | --farlo=*) have_farlo=yes ;;
    -h | --help)
      sed -n '2,10p' "$0" | sed 's/^# \{0,1\}//'
      exit 0
      ;;
  esac
done
if [ "$have_farlo" = no ]; then
  args=(--farlo "$root/build/release/farlo/farlo" ${args[@]+"${args[@]}"})
fi

if [ ! -x "$program" ] || [ "$root/soak/soak.cpp" -nt "$program" ] ||
  [ "$root/tests/support/process_census.cpp" -nt "$program" ]; then
  mkdir -p "$(dirname "$program")"
  # Clang finds Asio's coroutine support only with libc++ unless told that the standard library has it.
  # shellcheck disable=SC2086
  "${CXX:-c++}" -std=c++20 -O2 -pthread -DASIO_STANDALONE -DASIO_NO_DEPRECATED -DASIO_HAS_CO_AWAIT=1 \
    -DASIO_HAS_STD_COROUTINE=1 ${CXXFLAGS:-} -I"$root/tests" "$root/soak/soak.cpp" \
    "$root/tests/support/process_census.cpp" -o "$program"
fi

exec "$program" "${args[@]}"
