#!/usr/bin/env bash
# Builds a free-threaded CPython 3.13 (PEP 703, configure --disable-gil) from Debian's source
# package, once, into a cache directory outside the checkout, and prints its interpreter's path.
# Later calls find it built and only print the path.
#
#   scripts/freethreaded-python.sh          # .../cpython-3.13t/bin/python3.13t
#   scripts/freethreaded-python.sh tsan     # the same, also built --with-thread-sanitizer
#
# Environment:
#   TREVIX_CACHE   where the interpreters are kept (default: ~/.cache/trevix)
#
# The source comes from a deb-src entry for the suites "sid trixie" that reuses the URIs of the
# machine's own apt source, so no host is named here. The index may list versions whose files
# are gone; they are tried newest first. Progress goes to standard error; standard output is
# the path alone.
set -euo pipefail
variant=${1:-plain}
cache=${TREVIX_CACHE:-$HOME/.cache/trevix}
case $variant in
plain) prefix=$cache/cpython-3.13t extra=() ;;
# Everything this interpreter runs is many times slower: it gets no pip (the test tools are put
# into its environments by the plain one) and so no ensurepip run at install time.
tsan) prefix=$cache/cpython-3.13t-tsan extra=(--with-thread-sanitizer --with-ensurepip=no) ;;
*)
    echo "usage: $0 [plain|tsan]" >&2
    exit 2
    ;;
esac
python=$prefix/bin/python3.13t
if [ -x "$python" ] && "$python" -c 'import sys, ssl, zlib, ctypes; sys.exit(sys._is_gil_enabled())' 2>/dev/null; then
    echo "$python"
    exit 0
fi

exec 3>&1 1>&2
src_dir=$cache/src
mkdir -p "$src_dir"
tarball=$(ls "$src_dir"/python3.13_3.13.*.orig.tar.xz 2>/dev/null | sort -V | tail -n 1 || true)
if [ -z "$tarball" ]; then
    list=/etc/apt/sources.list.d/trevix-deb-src.sources
    if ! apt-cache showsrc python3.13 2>/dev/null | grep -q '^Version: 3\.13'; then
        uris=$(awk '/^URIs:/ {print $2; exit}' /etc/apt/sources.list.d/debian.sources 2>/dev/null || true)
        [ -n "$uris" ] || uris=$(awk '/^deb / {print $2; exit}' /etc/apt/sources.list)
        printf 'Types: deb-src\nURIs: %s\nSuites: sid trixie\nComponents: main\nSigned-By: /usr/share/keyrings/debian-archive-keyring.gpg\n' \
            "$uris" >"$list"
        apt-get update -q >/dev/null
    fi
    (
        cd "$src_dir"
        for version in $(apt-cache showsrc python3.13 | awk '/^Version: 3\.13/ {print $2}' | sort -rV); do
            echo "=== fetching the python3.13 $version source package"
            if apt-get source -q --download-only "python3.13=$version" >/dev/null 2>&1 &&
                ls python3.13_3.13.*.orig.tar.xz >/dev/null 2>&1; then
                break
            fi
        done
    )
    tarball=$(ls "$src_dir"/python3.13_3.13.*.orig.tar.xz | sort -V | tail -n 1)
fi

# Headers the standard library's extensions need (installed already on most images).
missing=()
for pkg in libssl-dev zlib1g-dev libffi-dev libbz2-dev liblzma-dev libsqlite3-dev libreadline-dev; do
    dpkg -s "$pkg" >/dev/null 2>&1 || missing+=("$pkg")
done
if [ ${#missing[@]} -gt 0 ]; then
    apt-get install -y -q "${missing[@]}" >/dev/null
fi

build=$(mktemp -d)
trap 'rm -rf "$build"' EXIT
echo "=== building free-threaded CPython ($variant) from $(basename "$tarball") into $prefix"
tar -xJf "$tarball" -C "$build"
cd "$build"/*/
rm -rf "$prefix"
started=$SECONDS
# Neither interpreter needs CPython's own test suite, the largest part of the install.
./configure -q --disable-gil --disable-test-modules --prefix="$prefix" "${extra[@]}" >/dev/null
make -s -j"$(nproc)" >/dev/null 2>&1 || make -j"$(nproc)"
echo "=== built in $((SECONDS - started)) s; installing"
# The standard library's bytecode is compiled by the new interpreter, in parallel. Under
# ThreadSanitizer that is most of the install (minutes on two cores): the plain interpreter of
# the same source, when it is built, compiles the same bytecode, so it does that part instead.
for_build=()
plain=$cache/cpython-3.13t/bin/python3.13t
version=$(basename "$tarball" .orig.tar.xz)
version=${version#python3.13_}
if [ "$variant" = tsan ] && [ -x "$plain" ] &&
    [ "$("$plain" -c 'import platform; print(platform.python_version())' 2>/dev/null)" = "$version" ]; then
    cat >"$build/python-for-build" <<EOF
#!/bin/sh
case " \$* " in
*/compileall.py\ *) exec "$plain" -E "\$@" ;;
esac
exec ./python -E "\$@"
EOF
    chmod +x "$build/python-for-build"
    for_build=(PYTHON_FOR_BUILD="$build/python-for-build")
    echo "=== the standard library's bytecode compiled by $plain"
fi
make -s install COMPILEALL_OPTS=-j0 "${for_build[@]}" >/dev/null 2>&1
echo "=== installed in $((SECONDS - started)) s"
"$python" -c 'import sys, ssl, zlib, ctypes; assert not sys._is_gil_enabled()'
echo "$python" >&3
