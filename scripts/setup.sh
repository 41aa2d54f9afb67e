#!/usr/bin/env bash
# Prepares a checkout: finds (or provides) CPython 3.13 with headers, creates .venv/ with it,
# installs the build and test dependencies and builds the module into the venv.
# Idempotent: a second run reuses the interpreter, the venv and an unchanged build.
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
venv="$root/.venv"
cache="${KELVARN_CACHE:-${XDG_CACHE_HOME:-$HOME/.cache}/kelvarn}"
log() { echo "setup: $*" >&2; }

usable() {  # a CPython 3.13 that has its headers and can make a venv with pip
  [ -n "${1:-}" ] && [ -x "$1" ] || return 1
  "$1" - <<'PY' >/dev/null 2>&1
import os, sys, sysconfig
assert sys.version_info[:2] == (3, 13)
assert os.path.exists(os.path.join(sysconfig.get_paths()["include"], "Python.h"))
import venv, ensurepip  # noqa: F401
PY
}

find_python() {
  local c
  for c in "${KELVARN_PYTHON:-}" "$cache/python3.13/bin/python3.13" /usr/bin/python3.13 \
           /usr/local/bin/python3.13 "$(command -v python3.13 2>/dev/null || true)" \
           "$HOME"/.pyenv/versions/3.13*/bin/python3.13; do
    if usable "$c"; then echo "$c"; return 0; fi
  done
  return 1
}

apt_install_python() {  # Debian 13 packages CPython 3.13 itself
  command -v apt-get >/dev/null || return 1
  . /etc/os-release 2>/dev/null || return 1
  [ "${VERSION_CODENAME:-}" = "trixie" ] || [ "${VERSION_ID:-}" = "13" ] || return 1
  log "installing python3.13-dev and python3.13-venv from Debian"
  apt-get update -qq && DEBIAN_FRONTEND=noninteractive apt-get install -y -qq python3.13-dev python3.13-venv >/dev/null
}

build_python_from_source() {  # Debian 12: build the trixie source release once into the cache
  command -v apt-get >/dev/null || return 1
  local uri work lists srcfile tarball
  uri=$(awk '/^URIs:/ {print $2; exit}' /etc/apt/sources.list.d/debian.sources 2>/dev/null || true)
  [ -n "$uri" ] || uri=$(awk '$1 == "deb" {for (i = 2; i <= NF; i++) if ($i ~ /^https?:/) {print $i; exit}}' /etc/apt/sources.list 2>/dev/null || true)
  [ -n "$uri" ] || { log "no Debian archive URI found"; return 1; }
  work=$(mktemp -d)
  lists="$work/lists"; mkdir -p "$lists/partial"
  srcfile="$work/trixie-src.list"
  echo "deb-src [signed-by=/usr/share/keyrings/debian-archive-keyring.gpg] $uri trixie main" > "$srcfile"
  local opts=(-o "Dir::Etc::SourceList=$srcfile" -o Dir::Etc::SourceParts=/dev/null -o "Dir::State::Lists=$lists" -o APT::Sandbox::User=root)
  log "fetching the CPython 3.13 source package (one time; cached in $cache)"
  apt-get update -qq "${opts[@]}" >/dev/null
  (cd "$work" && apt-get source --download-only -qq "${opts[@]}" python3.13 >/dev/null)
  tarball=$(ls "$work"/python3.13_*.orig.tar.xz | head -n 1)
  tar -xf "$tarball" -C "$work"
  local srcdir; srcdir=$(find "$work" -maxdepth 1 -type d -name 'Python-3.13*' | head -n 1)
  log "building CPython from $(basename "$srcdir") (a few minutes)"
  (cd "$srcdir" && ./configure --prefix="$cache/python3.13" --with-ensurepip=install >"$work/configure.log" 2>&1 \
     && make -j"$(nproc)" >"$work/make.log" 2>&1 && make install >"$work/install.log" 2>&1) \
    || { log "building CPython failed; logs in $work"; return 1; }
  rm -rf "$work"
}

py=$(find_python || true)
if [ -z "$py" ]; then
  apt_install_python || build_python_from_source || true
  py=$(find_python || true)
fi
[ -n "$py" ] || { log "could not find or provide CPython 3.13 with headers"; exit 1; }

if ! usable "$venv/bin/python"; then
  log "creating $venv with $py"
  rm -rf "$venv"
  "$py" -m venv "$venv"
fi

stamp="$venv/.kelvarn-deps"
deps="scikit-build-core>=0.10 pybind11>=3,<4 ninja cmake>=3.20 pytest numpy pandas matplotlib distributed>=2024.8"
if [ ! -f "$stamp" ] || [ "$(cat "$stamp")" != "$deps" ]; then
  log "installing build and test dependencies"
  "$venv/bin/python" -m pip install -q --disable-pip-version-check $deps
  echo "$deps" > "$stamp"
fi

# Rebuild only when the sources changed since the last install.
hash=$(cd "$root" && find src python CMakeLists.txt pyproject.toml -type f | LC_ALL=C sort | xargs sha256sum | sha256sum | cut -d' ' -f1)
built="$venv/.kelvarn-build"
if [ ! -f "$built" ] || [ "$(cat "$built")" != "$hash" ] || ! "$venv/bin/python" -c "import kelvarn" 2>/dev/null; then
  log "building and installing kelvarn"
  (cd "$root" && "$venv/bin/python" -m pip install -q --disable-pip-version-check --no-build-isolation .)
  echo "$hash" > "$built"
fi
