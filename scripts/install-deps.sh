#!/usr/bin/env bash
# Installs the Debian packages one kind of work needs, only those that are missing, and for the
# test and package modes the browser reader's npm packages from clients/web/package-lock.json
# when not yet installed. Idempotent and non-interactive; runs as root or through sudo.
# Usage: scripts/install-deps.sh [MODE...]   (default: test)
#   build    compile the tool and the world generator (make demo)
#   test     build plus what the test suite and its benchmarks need (make test)
#   package  build plus the man page, the reader's zstd module and the package tools (make
#            install, make deb, scripts/check-package.sh)
#   fuzz     build plus the clang-19 toolchain with libFuzzer (make fuzz, CI's clang build)
#   lint     the source checks: clang-format and clang-tidy-19 (scripts/check-source.sh, CI)
set -euo pipefail

build=(
  build-essential cmake pkg-config
  libzstd-dev libssl-dev zlib1g-dev
  libcli11-dev libspdlog-dev libfmt-dev libsimdjson-dev
)
test=(
  libgtest-dev libgmock-dev libbenchmark-dev
  nlohmann-json3-dev libcurl4-openssl-dev
  time git
  strace  # breaks single system calls in the bake error tests
  help2man  # the man page, written at build time from the real --help
  bash-completion man-db  # the installed completion and man page checked by the tests
  zsh fish  # their completions, driven by the completion tests
  e2fsprogs mount  # mkfs.ext4, e2fsck, mount and losetup for the power-loss test (run as root)
  chromium nginx-light  # the browser reader's tests: headless Chromium behind nginx
)
package=(
  help2man
  dpkg-dev  # dpkg-shlibdeps: the package's Depends
  lintian
  bash-completion man-db  # scripts/check-package.sh loads the completion and renders the page
)
fuzz=(clang-19 libclang-rt-19-dev)
lint=(clang-format git clang-tidy-19)

modes=("$@")
[[ ${#modes[@]} -gt 0 ]] || modes=(test)
packages=()
npm_needed=0
for mode in "${modes[@]}"; do
  case "$mode" in
    build) packages+=("${build[@]}") ;;
    test) packages+=("${build[@]}" "${test[@]}") npm_needed=1 ;;
    package) packages+=("${build[@]}" "${package[@]}") npm_needed=1 ;;
    fuzz | --fuzz) packages+=("${build[@]}" "${fuzz[@]}") ;;
    lint) packages+=("${lint[@]}") ;;
    *)
      echo "install-deps: unknown mode '$mode' (build, test, package, fuzz, lint)" >&2
      exit 2
      ;;
  esac
done
# node and npm may come from elsewhere (a newer release); Debian's are installed only when the
# commands are missing.
if [[ $npm_needed -eq 1 ]]; then
  command -v node >/dev/null 2>&1 || packages+=(nodejs)
  command -v npm >/dev/null 2>&1 || packages+=(npm)
fi

missing=()
for p in $(printf '%s\n' "${packages[@]}" | sort -u); do
  if [[ "$(dpkg-query -W -f='${Status}' "$p" 2>/dev/null)" != *'install ok installed'* ]]; then
    missing+=("$p")
  fi
done
# The browser reader's npm packages, from its lockfile, when node_modules is missing or was
# installed from another lockfile: its tests, and the zstd decoder the installed page loads.
web_packages() {
  local web lock stamp want
  web="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)/clients/web"
  lock="$web/package-lock.json"
  stamp="$web/node_modules/.installed-lock-sha256"
  [[ -f "$lock" ]] || return 0
  want="$(sha256sum "$lock" | cut -d' ' -f1)"
  [[ -f "$stamp" && "$(cat "$stamp")" == "$want" ]] && return 0
  echo "install-deps: npm ci in clients/web"
  (cd "$web" && npm ci --no-audit --no-fund --loglevel=error >/dev/null)
  echo "$want" >"$stamp"
}

if [[ ${#missing[@]} -gt 0 ]]; then
  if [[ $(id -u) -eq 0 ]]; then
    sudo=()
  elif command -v sudo >/dev/null 2>&1; then
    sudo=(sudo)
  else
    echo "install-deps: missing packages (${missing[*]}) and neither root nor sudo available" >&2
    exit 1
  fi
  echo "install-deps: installing ${missing[*]}"
  "${sudo[@]}" env DEBIAN_FRONTEND=noninteractive apt-get update -qq
  "${sudo[@]}" env DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends \
    "${missing[@]}" >/dev/null
fi
if [[ $npm_needed -eq 1 ]]; then
  web_packages
fi
