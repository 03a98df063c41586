#!/usr/bin/env bash
# An empty or relative entry in a binary's RPATH or RUNPATH makes the loader
# look for libraries in whatever folder the program is started from. Only
# absolute entries and ones below $ORIGIN may stand there.
set -euo pipefail
build=$1
cmake=$2

prefix=$(mktemp -d)
trap 'rm -rf "$prefix"' EXIT
"$cmake" --install "$build" --prefix "$prefix" >/dev/null
for program in kestrove dtolvan7; do
    [ -x "$prefix/bin/$program" ] || { echo "not installed: $program"; exit 1; }
done

checked=0
bad=0
while IFS= read -r -d '' file; do
    [ "$(head -c 4 "$file" | od -An -tx1 | tr -d ' ')" = 7f454c46 ] || continue
    checked=$((checked + 1))
    while IFS= read -r line; do
        value=${line#*[}
        value=${value%]}
        rest="$value:"
        while [ -n "$rest" ]; do
            entry=${rest%%:*}
            rest=${rest#*:}
            case $entry in
                /*|'$ORIGIN'|'$ORIGIN'/*|'${ORIGIN}'|'${ORIGIN}'/*) ;;
                *) echo "$file: unsafe search path entry '$entry' in [$value]"; bad=$((bad + 1)) ;;
            esac
        done
    done < <(readelf -d "$file" 2>/dev/null | grep -E '\((RPATH|RUNPATH)\)' || true)
done < <(find "$build" "$prefix" -type f -perm -u+x -print0)

echo "checked $checked binaries"
[ "$checked" -ge 2 ] && [ "$bad" -eq 0 ]
