#!/usr/bin/env bash
# A Debian sid root (debootstrap --variant=minbase), made once into a cache directory outside
# the checkout, with what CI needs from sid: the newest CPython 3.13 patch release, 3.14 and
# 3.15 (each with -venv and -dev), the newest GCC, redis-server 8 and valkey-server 9.
#
#   scripts/sid-root.sh            make it if it is missing; print its path
#   scripts/sid-root.sh run CMD..  run CMD inside it as the current directory's twin (the
#                                  checkout and the cache are bind-mounted at their own paths)
#
# Environment:
#   TREVIX_CACHE   where it is kept (default: ~/.cache/trevix)
#
# The mirror is the machine's own apt source, so no host is named here. Its sid index is a
# snapshot, so apt inside accepts an index past its Valid-Until date. Progress goes to standard
# error; standard output is the path alone.
set -euo pipefail
cache=${TREVIX_CACHE:-$HOME/.cache/trevix}
sid=$cache/sid-root
# cmake and ninja: scikit-build-core's, as a cross build cannot take them from PyPI (pip there
# would pick the target's architecture).
packages=(python3.13 python3.13-venv python3.13-dev python3.14 python3.14-venv python3.14-dev
    python3.15 python3.15-venv python3.15-dev g++ make cmake ninja-build redis-server valkey-server
    ca-certificates git)
ready=$sid/.trevix-ready

# in_root SID CMD..: CMD inside SID with /proc, /sys, /dev, /tmp, the current directory and the
# cache bind-mounted at their own paths, in a private mount namespace that takes the mounts away
# when it ends; with_pip SID CMD..: the same with pip's setup of this machine as well (not while
# packages are installed: ca-certificates writes the folder that it lends).
in_root() { mounted "$1" no "${@:2}"; }
with_pip() { mounted "$1" yes "${@:2}"; }
mounted() {
    local root=$1 pip=$2
    shift 2
    mkdir -p "${PIP_CACHE_DIR:-$HOME/.cache/pip}"
    unshare --mount --propagation private -- bash -c '
        set -e
        sid=$1 here=$2 cache=$3 pip=$4; shift 4
        for d in /proc /sys /dev /dev/pts /dev/shm /tmp "$here" "$cache" "${PIP_CACHE_DIR:-$HOME/.cache/pip}"; do
            [ -d "$d" ] || continue
            mkdir -p "$sid$d"
            mount --rbind "$d" "$sid$d"
        done
        # pip as the machine has it set up: its configuration, the local folders that names,
        # and the CA bundle that PIP_CERT names (read-only).
        for d in /etc/ssl/certs /opt /etc/pip.conf /etc/xdg/pip "$HOME/.config/pip"; do
            [ "$pip" = yes ] && [ -e "$d" ] || continue
            if [ -d "$d" ]; then mkdir -p "$sid$d"; else mkdir -p "$(dirname "$sid$d")"; touch "$sid$d"; fi
            mount --rbind -o ro "$d" "$sid$d"
        done
        cp /etc/resolv.conf "$sid/etc/resolv.conf" 2>/dev/null || true
        exec chroot "$sid" env -C "$here" HOME="$HOME" PATH=/usr/local/bin:/usr/bin:/bin:/usr/sbin:/sbin "$@"
    ' bash "$root" "$(pwd)" "$cache" "$pip" "$@"
}

# apt_install SID PACKAGE..: apt's output in a log, its end shown when it fails.
apt_install() {
    local root=$1 log=$cache/sid-apt.log
    shift
    in_root "$root" sh -c "apt-get update -q && DEBIAN_FRONTEND=noninteractive \
        apt-get install -y -q --no-install-recommends $*" >"$log" 2>&1 || {
        tail -n 30 "$log"
        exit 1
    }
}

make_root() {
    exec 3>&1 1>&2
    command -v debootstrap >/dev/null || {
        echo "debootstrap not found: apt-get install debootstrap" >&2
        exit 1
    }
    local uris
    uris=$(awk '/^URIs:/ {print $2; exit}' /etc/apt/sources.list.d/debian.sources 2>/dev/null || true)
    [ -n "$uris" ] || uris=$(awk '/^deb / {print $2; exit}' /etc/apt/sources.list)
    mkdir -p "$cache"
    if [ ! -e "$sid.tmp/.trevix-bootstrapped" ]; then
        rm -rf "$sid.tmp"
        echo "=== Debian sid root into $sid (debootstrap, once)"
        debootstrap --variant=minbase sid "$sid.tmp" "$uris" >"$cache/sid-debootstrap.log" 2>&1 || {
            tail -n 20 "$cache/sid-debootstrap.log"
            exit 1
        }
        echo 'Acquire::Check-Valid-Until "false";' >"$sid.tmp/etc/apt/apt.conf.d/99trevix"
        # No services start inside: the tests start their own servers.
        printf '#!/bin/sh\nexit 101\n' >"$sid.tmp/usr/sbin/policy-rc.d"
        chmod +x "$sid.tmp/usr/sbin/policy-rc.d"
        touch "$sid.tmp/.trevix-bootstrapped"
    fi
    echo "=== sid packages: ${packages[*]}"
    apt_install "$sid.tmp" "${packages[@]}"
    versions "$sid.tmp"
    echo "${packages[*]}" >"$sid.tmp/.trevix-packages"
    rm -rf "$sid"
    mv "$sid.tmp" "$sid"
    touch "$ready"
    exec 1>&3
}

versions() {
    in_root "$1" sh -c 'for p in python3.13 python3.14 python3.15; do $p -c "import sys, venv, ensurepip; print(sys.version.split()[0])"; done; g++ --version | head -n1; cmake --version | head -n1; redis-server --version; valkey-server --version' \
        >"$1/.trevix-versions"
    cat "$1/.trevix-versions"
}

# A root made for an older list of packages gets what it lacks installed into it, not made anew.
add_missing() {
    exec 3>&1 1>&2
    local missing=() p
    for p in "${packages[@]}"; do
        in_root "$sid" dpkg-query -W -f='${Status}\n' "$p" 2>/dev/null | grep -q '^install ok installed$' ||
            missing+=("$p")
    done
    if [ ${#missing[@]} -gt 0 ]; then
        echo "=== sid packages added to $sid: ${missing[*]}"
        apt_install "$sid" "${missing[@]}"
        versions "$sid"
    fi
    echo "${packages[*]}" >"$sid/.trevix-packages"
    exec 1>&3
}

current() { [ -e "$ready" ] && [ "$(cat "$sid/.trevix-packages" 2>/dev/null)" = "${packages[*]}" ]; }
if ! current; then
    # One maker at a time; the others wait for it and find the root made.
    mkdir -p "$cache"
    exec 9>"$cache/sid-root.lock"
    flock 9
    [ -e "$ready" ] || make_root
    current || add_missing
    exec 9>&-
fi

if [ "${1:-}" = run ]; then
    shift
    with_pip "$sid" "$@"
    exit
fi
echo "$sid"
