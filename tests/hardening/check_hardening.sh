#!/usr/bin/env bash
# Checks that each program given was linked hardened: position-independent (ELF type DYN), symbols
# bound at start (BIND_NOW) with the relocations read-only afterwards (a GNU_RELRO segment), stack
# canaries (__stack_chk_fail), and libc's checked calls (some __*_chk) when the build was fortified
# (--fortify=no: a Debug build, which has no optimiser to make them).
# Usage: check_hardening.sh --fortify=yes|no <program>...
set -euo pipefail

case "${1:-}" in
--fortify=yes) fortify=1 ;;
--fortify=no) fortify=0 ;;
*)
    echo "usage: $0 --fortify=yes|no <program>..." >&2
    exit 2
    ;;
esac
shift
if [ $# -eq 0 ]; then
    echo "usage: $0 --fortify=yes|no <program>..." >&2
    exit 2
fi
for tool in readelf nm; do
    command -v "$tool" >/dev/null || { echo "$tool is missing (binutils)" >&2; exit 2; }
done

failures=0
fail() {
    echo "FAIL $1: $2"
    failures=$((failures + 1))
}

for program in "$@"; do
    header=$(readelf --file-header --wide "$program")
    dynamic=$(readelf --dynamic --wide "$program")
    segments=$(readelf --segments --wide "$program")
    imports=$(nm --dynamic --undefined-only "$program")

    grep -Eq '^ *Type: +DYN ' <<<"$header" || fail "$program" "not position-independent (ELF type is not DYN)"
    grep -Eq '\(FLAGS(_1)?\) .*(BIND_NOW|[ :]NOW( |$))' <<<"$dynamic" ||
        fail "$program" "symbols are bound lazily (no BIND_NOW)"
    grep -Eq '^ *GNU_RELRO ' <<<"$segments" || fail "$program" "no read-only relocations (no GNU_RELRO segment)"
    grep -Eq ' __stack_chk_fail(@|$)' <<<"$imports" || fail "$program" "no stack canaries (__stack_chk_fail)"
    if [ "$fortify" -eq 1 ]; then
        # Read whole, not piped into grep -q: its early exit would end the first grep with SIGPIPE,
        # which pipefail reports as a failure when the list of imports is long.
        checked=$(grep -Ev ' __stack_chk_fail(@|$)' <<<"$imports" | grep -E ' __[a-z0-9_]+_chk(@|$)' || true)
        [ -n "$checked" ] || fail "$program" "no checked libc calls (__*_chk)"
    fi
done

if [ "$failures" -ne 0 ]; then
    exit 1
fi
echo "hardened: $*"
