#!/usr/bin/env bash
# Installs what building and testing need, where it is missing.
set -euo pipefail

debian_packages=(
  build-essential cmake ninja-build
  libasio-dev nlohmann-json3-dev libgtest-dev googletest
  clang libclang-rt-dev llvm libc++-dev libc++abi-dev
  # peers that tests drive through farlo: a real HTTP client and a DNS client; python3 runs the
  # route header decoder and the configuration schema tests
  curl dnsutils python3
  man-db groff-base
  # the packaging tests: cpack strips with the help of file; the service examples are checked with
  # systemd-analyze and xmllint; the .deb with lintian
  file systemd libxml2-utils lintian
)
brew_packages=(cmake ninja asio nlohmann-json googletest)

case "$(uname -s)" in
  Linux)
    missing=()
    for p in "${debian_packages[@]}"; do
      dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
    done
    if [ ${#missing[@]} -gt 0 ]; then
      sudo=""
      [ "$(id -u)" -eq 0 ] || sudo="sudo"
      $sudo apt-get update -qq
      DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq --no-install-recommends "${missing[@]}"
    fi
    ;;
  Darwin)
    command -v brew >/dev/null || { echo "Homebrew is needed: https://brew.sh" >&2; exit 1; }
    for p in "${brew_packages[@]}"; do
      brew list --formula "$p" >/dev/null 2>&1 || brew install "$p"
    done
    ;;
  *)
    echo "unsupported system: $(uname -s)" >&2
    exit 1
    ;;
esac
