# shellcheck shell=bash
# Sourced by .ci/run and the scripts: the one way they find an interpreter.
#
#   pick_python            CPython 3.10 (the main host), else python3
#   pick_python 3.13       the newest installed CPython 3.13 with the GIL: pyenv's, else
#                          python3.13 on PATH; prints nothing when there is none
#   pick_python 3.13t      free-threaded CPython 3.13, built once into the cache by
#                          scripts/freethreaded-python.sh (about 10 minutes the first time)
#   pick_python 3.13t-tsan the same, built with ThreadSanitizer as well
#
# Progress goes to standard error; standard output is the path alone.

pick_python() {
    local minor=${1:-} found
    case $minor in
    *t | *t-tsan)
        local variant=plain
        [ "${minor#*-}" = tsan ] && variant=tsan
        bash "$(dirname "${BASH_SOURCE[0]}")/freethreaded-python.sh" "$variant"
        return
        ;;
    esac
    # pyenv names free-threaded installs 3.13.0t: those never answer for a GIL build.
    found=$( (ls -d "$HOME"/.pyenv/versions/"${minor:-3.10}".*/bin/python 2>/dev/null || true) \
        | (grep -v 't/bin/python$' || true) | sort -V | tail -n 1)
    if [ -z "$found" ] && "python${minor:-3.10}" -c '' 2>/dev/null; then
        found=$(command -v "python${minor:-3.10}")
    fi
    if [ -z "$found" ] && [ -z "$minor" ]; then found=python3; fi
    echo "$found"
}
