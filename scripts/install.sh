#!/usr/bin/env bash
# Installs what a fresh Debian machine lacks to build orvelparse, then builds
# and installs the module with pip. --test also installs the test tools.
set -euo pipefail
cd "$(dirname "$0")/.."

packages=(g++ cmake ninja-build pkg-config libsqlite3-dev libdeflate-dev)
if [[ "${1:-}" == "--test" ]]; then
    packages+=(libgtest-dev)
fi
missing=()
for p in "${packages[@]}"; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if ((${#missing[@]})); then
    SUDO=""
    [[ $(id -u) -ne 0 ]] && SUDO="sudo"
    $SUDO apt-get update -qq
    DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq "${missing[@]}"
fi

PYTHON=${PYTHON:-python3}
if [[ "${1:-}" == "--test" ]]; then
    "$PYTHON" -m pip install -q "pytest>=7" pillow numpy "pybind11>=3,<4" "mypy>=1.11" build
fi
"$PYTHON" -m pip install -q .
