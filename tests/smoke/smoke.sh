#!/bin/bash
# Starts kestrove on a private Xvfb and checks that its window comes up as
# "Kestrove", 592x366, with an argument Qt does not know on its command line.
set -u

kestrove=${1:?usage: smoke.sh PATH-TO-KESTROVE}
tmp=$(mktemp -d)
xvfb_pid=
app_pid=

fail() {
    echo "smoke: FAIL: $*" >&2
    for f in xvfb.log kestrove.log; do
        [ -s "$tmp/$f" ] && { echo "--- $f" >&2; cat "$tmp/$f" >&2; }
    done
    exit 1
}

stop() {
    [ -n "$1" ] || return 0
    kill -TERM "$1" 2>/dev/null || return 0
    for _ in $(seq 50); do
        kill -0 "$1" 2>/dev/null || { wait "$1" 2>/dev/null; return 0; }
        sleep 0.1
    done
    kill -KILL "$1" 2>/dev/null
    wait "$1" 2>/dev/null
}

cleanup() {
    stop "$app_pid"
    stop "$xvfb_pid"
    rm -rf "$tmp"
}
trap cleanup EXIT
trap 'exit 1' INT TERM

[ -x "$kestrove" ] || fail "no program at $kestrove"
command -v Xvfb >/dev/null || fail "Xvfb is not installed"
command -v xwininfo >/dev/null || fail "xwininfo (x11-utils) is not installed"

# Xvfb picks a free display itself and writes its number to fd 3.
Xvfb -displayfd 3 -nolisten tcp -screen 0 1280x1024x24 3>"$tmp/display" >"$tmp/xvfb.log" 2>&1 &
xvfb_pid=$!
display=
for _ in $(seq 100); do
    display=$(head -n1 "$tmp/display" 2>/dev/null)
    [ -n "$display" ] && break
    kill -0 "$xvfb_pid" 2>/dev/null || fail "Xvfb exited before it was ready"
    sleep 0.1
done
[ -n "$display" ] || fail "Xvfb did not report a display within 10 s"
export DISPLAY=":$display"
xwininfo -root >/dev/null 2>&1 || fail "cannot reach the X server on $DISPLAY"

# Only this program's settings: none inherited from the calling shell or from ctest.
unset WAYLAND_DISPLAY QT_QPA_PLATFORMTHEME
QT_QPA_PLATFORM=xcb "$kestrove" --no-such-option >"$tmp/kestrove.log" 2>&1 &
app_pid=$!

line=
deadline=$((SECONDS + 20))
while [ "$SECONDS" -lt "$deadline" ]; do
    if ! kill -0 "$app_pid" 2>/dev/null; then
        wait "$app_pid"
        status=$?
        app_pid=
        fail "kestrove exited before its window came up (status $status)"
    fi
    line=$(xwininfo -root -tree 2>/dev/null | grep -F '"Kestrove": (' | head -n1)
    [ -n "$line" ] && break
    sleep 0.2
done
[ -n "$line" ] || fail "no window named \"Kestrove\" within 20 s"

# A tree line reads: 0x... "Kestrove": ("kestrove" "kestrove")  592x366+0+0  +0+0
size=$(grep -oE '[0-9]+x[0-9]+[+-]' <<<"$line" | head -n1 | tr -d '+-')
[ "$size" = "592x366" ] || fail "window is ${size:-of unknown size}, not 592x366: $line"
kill -0 "$app_pid" 2>/dev/null || fail "kestrove exited after showing its window"

echo "smoke: PASS: \"Kestrove\" $size on $DISPLAY"
