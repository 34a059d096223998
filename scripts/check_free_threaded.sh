#!/usr/bin/env bash
# Compiles the module's sources against CPython 3.14's headers as a free-threaded
# build sees them (Py_GIL_DISABLED set), with the pybind11 the build uses. No
# free-threaded interpreter is packaged for this machine, so this catches what the
# compiler can: an API that build lacks or changes, or a reference count touched
# by hand. The headers come from Debian's development package of 3.14, fetched
# with apt into a scratch folder (the machine's own package lists stay as they
# are). When they cannot be fetched the check says so and is skipped; when a
# source does not compile it fails.
set -euo pipefail
cd "$(dirname "$0")/.."

PYTHON=${PYTHON:-python3}
SUITE=${ORVEL_FT_SUITE:-sid}
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
mkdir -p "$scratch/lists/partial" "$scratch/cache/archives/partial" "$scratch/deb" "$scratch/root" "$scratch/obj"
echo "deb [signed-by=/usr/share/keyrings/debian-archive-keyring.gpg] http://deb.debian.org/debian $SUITE main" \
    >"$scratch/sources.list"
apt_options=(-q -o "Dir::Etc::SourceList=$scratch/sources.list" -o Dir::Etc::SourceParts=/dev/null
    -o "Dir::State::Lists=$scratch/lists" -o "Dir::Cache=$scratch/cache" -o Acquire::Languages=none
    -o APT::Sandbox::User=root)
if ! apt-get "${apt_options[@]}" update >"$scratch/apt.log" 2>&1 ||
    ! (cd "$scratch/deb" && apt-get "${apt_options[@]}" download libpython3.14-dev >>"$scratch/apt.log" 2>&1); then
    tail -n 5 "$scratch/apt.log" >&2
    echo "free-threaded compile check SKIPPED: CPython 3.14's headers could not be fetched" >&2
    exit 0
fi
dpkg-deb -x "$scratch"/deb/libpython3.14-dev_*.deb "$scratch/root"
include="$scratch/root/usr/include"
[[ -f "$include/python3.14/Python.h" ]] || { echo "no Python.h in the package" >&2; exit 1; }
pybind11_include=$("$PYTHON" -c "import pybind11; print(pybind11.get_include())")
version=$(sed -n 's/^version = "\(.*\)"/\1/p' pyproject.toml | head -n 1)

compile() {
    c++ -DPy_GIL_DISABLED=1 -DORVEL_VERSION="\"$version\"" -Isrc -Iinclude -isystem "$include/python3.14" \
        -isystem "$include" -isystem "$pybind11_include" -std=c++20 -fPIC -fvisibility=hidden -O0 \
        -c "$1" -o "$scratch/obj/$(basename "$1").o"
}
export -f compile
export include pybind11_include version scratch
sources=(src/python/*.cpp)
printf '%s\n' "${sources[@]}" | xargs -P "$(nproc)" -I{} bash -c 'compile {}'
echo "free-threaded compile check: ${#sources[@]} sources compile against CPython 3.14 headers with Py_GIL_DISABLED"
