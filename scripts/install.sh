#!/usr/bin/env bash
# Installs what a fresh Debian machine lacks to build orvelparse, then builds
# and installs the module with pip. --test also installs the test tools,
# clang with its sanitizer and libFuzzer runtime included.
set -euo pipefail
cd "$(dirname "$0")/.."

packages=(g++ cmake ninja-build pkg-config libsqlite3-dev libdeflate-dev)
if [[ "${1:-}" == "--test" ]]; then
    packages+=(libgtest-dev clang)
fi
SUDO=""
[[ $(id -u) -ne 0 ]] && SUDO="sudo"
updated=""
install_missing() {
    local missing=()
    for p in "$@"; do
        dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
    done
    ((${#missing[@]})) || return 0
    [[ -n "$updated" ]] || { $SUDO apt-get update -qq; updated=1; }
    DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq "${missing[@]}"
}
install_missing "${packages[@]}"
if [[ "${1:-}" == "--test" ]]; then
    # libFuzzer and the sanitizer runtimes come in a package named after clang's major version.
    clang_major=$(clang -dumpversion | cut -d. -f1)
    install_missing "libclang-rt-${clang_major}-dev"
fi

PYTHON=${PYTHON:-python3}
if [[ "${1:-}" == "--test" ]]; then
    # The test extra of pyproject.toml, and what building the module needs.
    "$PYTHON" -m pip install -q "pytest>=7" "pytest-xdist>=3" pillow numpy "pybind11>=3,<4" "mypy>=1.11" build "rich>=13" \
        "dask[distributed]>=2024.1"
fi
"$PYTHON" -m pip install -q .
