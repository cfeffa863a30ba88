#!/usr/bin/env bash
# check_hardening.sh on a program whose import list is long and names a checked call early: the check
# must read the whole list and pass, not die of a broken pipe once the answer is known.
# Usage: check_hardening_reads_long_lists.sh <path of check_hardening.sh>
set -euo pipefail

tools=$(mktemp -d)
trap 'rm -rf "$tools"' EXIT

# Stand-ins for binutils that describe a hardened program.
cat >"$tools/readelf" <<'TOOL'
#!/bin/sh
case "$1" in
--file-header) echo "  Type:                              DYN (Position-Independent Executable file)" ;;
--dynamic) echo " 0x000000000000001e (FLAGS)              BIND_NOW" ;;
--segments) echo "  GNU_RELRO      0x0 0x0 0x0 0x0 0x0 R   0x1" ;;
esac
TOOL
cat >"$tools/nm" <<'TOOL'
#!/bin/sh
echo "                 U __stack_chk_fail@GLIBC_2.4"
echo "                 U __fprintf_chk@GLIBC_2.3.4"
i=0
while [ "$i" -lt 20000 ]; do
    echo "                 U _ZN7QString6appendERKS_@Qt_6"
    i=$((i + 1))
done
TOOL
chmod +x "$tools/readelf" "$tools/nm"
touch "$tools/program"

PATH="$tools:$PATH" "$1" --fortify=yes "$tools/program"
