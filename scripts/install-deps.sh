#!/usr/bin/env bash
# Installs the Debian packages the build and tests need, only those that are missing, then the
# browser reader's npm packages from clients/web/package-lock.json when not yet installed.
# Idempotent and non-interactive; runs as root or through sudo.
# Usage: scripts/install-deps.sh [--fuzz]   (--fuzz adds the clang-19 fuzzing toolchain)
set -euo pipefail

packages=(
  build-essential cmake pkg-config
  libzstd-dev libssl-dev zlib1g-dev
  libcli11-dev libspdlog-dev libfmt-dev
  libgtest-dev libgmock-dev libbenchmark-dev
  nlohmann-json3-dev libsimdjson-dev
  libcurl4-openssl-dev
  time clang-format git
  strace  # breaks single system calls in the bake error tests
  help2man  # the man page, written at build time from the real --help
  bash-completion man-db  # the installed completion and man page checked by CI
  zsh fish  # their completions, driven by the completion tests
  e2fsprogs mount  # mkfs.ext4, e2fsck, mount and losetup for the power-loss test (run as root)
)
if [[ "${1:-}" == "--fuzz" ]]; then
  packages+=(clang-19 libclang-rt-19-dev)
fi
# The browser reader's tests: headless Chromium and nginx.
packages+=(chromium nginx-light)
# node and npm may come from elsewhere (a newer release); Debian's are installed only when the
# commands are missing.
command -v node >/dev/null 2>&1 || packages+=(nodejs)
command -v npm >/dev/null 2>&1 || packages+=(npm)

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$p")
  fi
done
# The browser reader's npm packages, from its lockfile, when node_modules is missing or was
# installed from another lockfile.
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

if [[ ${#missing[@]} -eq 0 ]]; then
  web_packages
  exit 0
fi

if [[ $(id -u) -eq 0 ]]; then
  sudo=()
elif command -v sudo >/dev/null 2>&1; then
  sudo=(sudo)
else
  echo "install-deps: missing packages (${missing[*]}) and neither root nor sudo available" >&2
  exit 1
fi

echo "install-deps: installing ${missing[*]}"
export DEBIAN_FRONTEND=noninteractive
"${sudo[@]}" env DEBIAN_FRONTEND=noninteractive apt-get update -qq
"${sudo[@]}" env DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
web_packages
