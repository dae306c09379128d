# shellcheck shell=bash
# Sourced by scripts/release.sh: Debian's arm64 CPythons, their headers for the aarch64 builds,
# and the pyconfig.h rule for the minor versions Debian has no arm64 CPython of.
#
#   arm64_sysroot MINOR SUITE  Debian SUITE's arm64 CPython MINOR unpacked into a sysroot (no
#                              emulator needed); prints the sysroot
#   arm64_python MINOR SUITE   that sysroot and a wrapper beside it that runs the interpreter
#                              under qemu-aarch64-static; prints the wrapper
#   arm64_headers MINOR SUITE  the aarch64 headers of CPython MINOR laid out for zig, from
#                              SUITE's arm64 package, or with SUITE "-" from this machine's own
#                              CPython MINOR and the pyconfig.h rule; prints their folder
#   flat_headers DIR INCLUDE PYCONFIG
#                              CPython's headers from INCLUDE into DIR with PYCONFIG beside
#                              Python.h (zig never searches /usr/include, where Debian's
#                              pyconfig.h finds the architecture's own)
#
# Needs from release.sh: $cache, die, say, logged, pick_python. Everything goes into
# $cache/arm64: the apt state of each suite, the packages, the sysroots and the headers.

# shellcheck disable=SC2154 # cache: release.sh's
arm=$cache/arm64

# apt run on a private state of its own (arm64 and amd64 lists of one Debian suite), so the
# machine's own apt sources, lists and installed packages stay as they are.
apt_private() {
    local suite=$1
    shift
    APT_CONFIG=$arm/apt-$suite/apt.conf apt-get -q -o Debug::NoLocking=true "$@"
}
ensure_apt() {
    local suite=$1 uris
    local a=$arm/apt-$suite
    [ -f "$a/ready" ] && return 0
    command -v dpkg-deb >/dev/null || die "dpkg-deb not found: the arm64 interpreters come from Debian packages"
    uris=$(awk '/^URIs:/ {print $2; exit}' /etc/apt/sources.list.d/debian.sources 2>/dev/null || true)
    [ -n "$uris" ] || uris=$(awk '/^deb / {print $2; exit}' /etc/apt/sources.list 2>/dev/null || true)
    [ -n "$uris" ] || die "cannot tell this machine's Debian mirror from its apt sources"
    rm -rf "$a"
    mkdir -p "$a/lists/partial" "$a/archives/partial" "$a/none"
    : >"$a/status"
    echo "deb [arch=arm64,amd64 signed-by=/usr/share/keyrings/debian-archive-keyring.gpg] $uris $suite main" >"$a/sources.list"
    # The mirror's index of a moving suite (sid) may be a snapshot past its Valid-Until date.
    cat >"$a/apt.conf" <<EOF
APT::Architecture "arm64";
APT::Architectures { "arm64"; "amd64"; };
APT::Sandbox::User "root";
Acquire::Check-Valid-Until "false";
Dir::State "$a";
Dir::State::status "$a/status";
Dir::State::Lists "$a/lists";
Dir::Cache "$a";
Dir::Cache::archives "$a/archives";
Dir::Etc::SourceList "$a/sources.list";
Dir::Etc::SourceParts "$a/none";
Dir::Etc::Preferences "$a/none/preferences";
Dir::Etc::PreferencesParts "$a/none";
EOF
    logged "$cache/logs/apt-$suite.log" apt_private "$suite" update
    touch "$a/ready"
}

arm64_sysroot() {
    local minor=$1 suite=$2
    local sysroot=$arm/sysroot-$minor
    [ "$suite" != - ] || die "Debian has no arm64 CPython $minor"
    if [ "$(cat "$sysroot/ready" 2>/dev/null)" != "$suite" ]; then
        ensure_apt "$suite"
        say "arm64 CPython $minor from Debian $suite into $sysroot" >&2
        rm -rf "$arm/apt-$suite/archives/"*.deb
        logged "$cache/logs/sysroot-$minor.log" apt_private "$suite" install -d -y \
            "python$minor-venv" "libpython$minor-dev"
        rm -rf "$sysroot"
        mkdir -p "$sysroot"
        local deb
        for deb in "$arm/apt-$suite/archives/"*.deb; do
            dpkg-deb -x "$deb" "$sysroot"
        done
        # Merged /usr, and absolute links made relative so they stay inside the sysroot.
        local d link
        for d in bin lib sbin; do [ -e "$sysroot/$d" ] || ln -s "usr/$d" "$sysroot/$d"; done
        while IFS= read -r -d '' link; do
            ln -sfnr "$sysroot$(readlink "$link")" "$link"
        done < <(find "$sysroot" -type l -lname '/*' -print0)
        echo "$suite" >"$sysroot/ready"
    fi
    echo "$sysroot"
}

# Run through its own path as argv[0] (-0), the wrapper is sys.executable, so virtualenvs, pip
# and subprocesses all go through qemu as well; lying in the sysroot's usr/bin, it gives the
# interpreter the sysroot's real paths as its prefix (qemu's -L does not translate every system
# call's path, listxattr for one).
arm64_python() {
    local minor=$1 suite=$2 sysroot wrapper
    sysroot=$(arm64_sysroot "$minor" "$suite")
    wrapper=$sysroot/usr/bin/python$minor-qemu
    if [ ! -f "$sysroot/runs" ] || [ ! -x "$wrapper" ]; then
        command -v qemu-aarch64-static >/dev/null || die "qemu-aarch64-static not found (apt-get install qemu-user-static)"
        # QEMU_CPU: pointer authentication emulated the cheap way (about twice as fast).
        cat >"$wrapper" <<EOF
#!/bin/sh
# Debian's arm64 CPython $minor under user-mode emulation (scripts/release.sh).
export TREVIX_EMULATED=qemu-aarch64 QEMU_CPU=max,pauth-impdef=on
exec qemu-aarch64-static -L "$sysroot" -0 "\$0" "$sysroot/usr/bin/python$minor" "\$@"
EOF
        chmod +x "$wrapper"
        "$wrapper" -c 'import platform, ssl, ctypes, sqlite3, venv; assert platform.machine() == "aarch64"' ||
            die "Debian's arm64 CPython $minor does not run under qemu"
        touch "$sysroot/runs"
    fi
    echo "$wrapper"
}

flat_headers() {
    local dir=$1 include=$2 pyconfig=$3
    rm -rf "$dir"
    mkdir -p "$dir"
    cp -a "$include/." "$dir/"
    rm -f "$dir/pyconfig.h"
    cp "$pyconfig" "$dir/pyconfig.h"
}

# The x86_64 -> aarch64 rule for pyconfig.h: what configure finds differently on aarch64 for
# the same sources (no x86 inline assembly, a 32-bit unsigned wchar_t, support tier 2).
pyconfig_to_aarch64() {
    sed -e 's|^#define HAVE_GCC_ASM_FOR_X64 1$|/* #undef HAVE_GCC_ASM_FOR_X64 */|' \
        -e 's|^#define HAVE_GCC_ASM_FOR_X87 1$|/* #undef HAVE_GCC_ASM_FOR_X87 */|' \
        -e 's|^/\* #undef HAVE_USABLE_WCHAR_T \*/$|#define HAVE_USABLE_WCHAR_T 1|' \
        -e 's|^#define PY_SUPPORT_TIER 1$|#define PY_SUPPORT_TIER 2|' "$1"
}
# The rule must turn Debian's amd64 pyconfig.h into Debian's arm64 one exactly, for each minor
# version Debian has both of.
PYCONFIG_RULE_CHECKS=("3.11 bookworm" "3.13 trixie")
check_pyconfig_rule() {
    local check minor suite out=$arm/pyconfig-check
    [ -f "$out/ok" ] && return 0
    rm -rf "$out"
    mkdir -p "$out"
    for check in "${PYCONFIG_RULE_CHECKS[@]}"; do
        read -r minor suite <<<"$check"
        ensure_apt "$suite"
        local arch
        for arch in amd64 arm64; do
            (cd "$out" && logged "$cache/logs/pyconfig-check.log" apt_private "$suite" download "libpython$minor-dev:$arch")
            dpkg-deb -x "$out"/libpython"$minor"-dev_*_"$arch".deb "$out/$minor-$arch"
        done
        local amd64=$out/$minor-amd64/usr/include/x86_64-linux-gnu/python$minor/pyconfig.h
        local arm64=$out/$minor-arm64/usr/include/aarch64-linux-gnu/python$minor/pyconfig.h
        if ! pyconfig_to_aarch64 "$amd64" | diff - "$arm64" >"$out/$minor.diff"; then
            cat "$out/$minor.diff" >&2
            die "the aarch64 pyconfig.h rule does not turn Debian's amd64 $minor header into its arm64 one"
        fi
        echo "    pyconfig.h rule checked on Debian's $minor: amd64 -> arm64 exact" >&2
    done
    touch "$out/ok"
}

# The headers of a minor version are the same on every architecture but pyconfig.h: without an
# arm64 package, this machine's own CPython gives them and the rule its pyconfig.h.
arm64_headers() {
    local minor=$1 suite=$2
    local dir=$arm/headers/$minor/python$minor source
    if [ "$suite" != - ]; then
        source="debian $suite libpython$minor-dev:arm64"
    else
        source="this machine's CPython $minor headers, pyconfig.h made for aarch64 by the rule"
    fi
    if [ "$(cat "$dir/../ready" 2>/dev/null)" != "$source" ]; then
        if [ "$suite" != - ]; then
            local sysroot
            sysroot=$(arm64_sysroot "$minor" "$suite")
            flat_headers "$dir" "$sysroot/usr/include/python$minor" \
                "$sysroot/usr/include/aarch64-linux-gnu/python$minor/pyconfig.h"
        else
            local py inc
            py=$(pick_python "$minor")
            [ -n "$py" ] || die "no CPython $minor here for its headers"
            inc=$("$py" -c 'import sysconfig; print(sysconfig.get_path("include"))')
            check_pyconfig_rule
            flat_headers "$dir" "$inc" /dev/null
            pyconfig_to_aarch64 "$inc/pyconfig.h" >"$dir/pyconfig.h"
        fi
        echo "$source" >"$dir/../ready"
    fi
    echo "$dir"
}
