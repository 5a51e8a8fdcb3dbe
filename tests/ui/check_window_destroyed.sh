#!/usr/bin/env bash
# The program on a real X server, when another program destroys its windows as
# `xdotool windowclose` does (XDestroyWindow): it ends once its last window is gone, writing
# nothing, and with the folder dialog open it runs on until that is gone too.
# Usage: check_window_destroyed.sh <the program>. Skips (exit 77) without Xvfb and xdotool.
set -uo pipefail
program=$1
for tool in Xvfb xdotool; do
    if ! command -v "$tool" >/dev/null; then
        echo "SKIP: $tool is not installed (bash scripts/setup.sh --gui installs it)"
        exit 77
    fi
done

work=$(mktemp -d)
server=
pid=
cleanup() {
    stop
    [[ -n $server ]] && kill "$server" 2>/dev/null
    wait 2>/dev/null
    rm -rf "$work"
}
trap cleanup EXIT
failures=0
fail() {
    echo "FAIL: $*" >&2
    failures=$((failures + 1))
}

# A display of its own: Xvfb writes the number it took.
exec 3>"$work/display"
Xvfb -displayfd 3 -screen 0 1024x768x24 -nolisten tcp >"$work/xvfb.log" 2>&1 &
server=$!
exec 3>&-
for _ in $(seq 600); do
    [[ -s $work/display ]] && break
    sleep 0.1
done
[[ -s $work/display ]] || { echo "FAIL: Xvfb did not start" >&2; exit 1; }
DISPLAY=:$(head -n 1 "$work/display")
export DISPLAY
export QT_QPA_PLATFORM=xcb

app=$work/app
mkdir -p "$app/hand-out" "$work/dest"
cp "$program" "$app/haldrin"
printf 'a' >"$app/hand-out/a.txt"
printf '%s/dest/\r\n' "$work" >"$app/fname.txt"
settings=$(cat "$app/fname.txt")

stop() {
    if [[ -n $pid ]]; then
        kill "$pid" 2>/dev/null
        wait "$pid" 2>/dev/null
        pid=
    fi
}
start() {
    stop
    (cd "$work" && exec "$app/haldrin") >"$work/program.log" 2>&1 &
    pid=$!
}
# The id of the visible window whose title matches, waiting for it to appear.
visible() { timeout 60 xdotool search --sync --onlyvisible --name "$1" 2>/dev/null | head -n 1; }
running() { kill -0 "$pid" 2>/dev/null; }
# Whether the program ends within a minute; it is stopped when it does not.
ends() {
    for _ in $(seq 600); do
        running || { wait "$pid"; pid=; return 0; }
        sleep 0.1
    done
    stop
    return 1
}
main_title='^Haldrin\(Ver1\.02\)$'
dialog_title='^コピー先フォルダを選択してください。$'

# The main window alone.
start
main=$(visible "$main_title")
if [[ -z $main ]]; then
    fail "the main window did not show: $(cat "$work/program.log")"
else
    xdotool windowclose "$main"
    ends || fail "the program runs on after its only window was destroyed"
fi

# With the folder dialog open: the dialog keeps the program going, and its loss ends it.
start
main=$(visible "$main_title")
if [[ -n $main ]]; then
    xdotool mousemove --window "$main" 340 52 click 1  # 参照
    dialog=$(visible "$dialog_title")
    if [[ -z $dialog ]]; then
        fail "the folder dialog did not open"
    else
        xdotool windowclose "$main"
        sleep 1
        running || fail "the program ended while the folder dialog was open"
        [[ -n $(visible "$dialog_title") ]] || fail "the folder dialog went with the main window"
        xdotool windowclose "$dialog"
        ends || fail "the program runs on after both windows were destroyed"
    fi
fi

[[ $(cat "$app/fname.txt") == "$settings" ]] || fail "the settings file was written"
[[ -z $(ls -A "$work/dest") ]] || fail "something was copied"

# The run's message box destroyed: it counts as answered, and the main window answers again.
start
main=$(visible "$main_title")
if [[ -n $main ]]; then
    xdotool mousemove --window "$main" 80 208 click 1  # 実行
    box=$(visible '^処理終了$')
    if [[ -z $box ]]; then
        fail "the run showed no success box: $(cat "$work/program.log")"
    else
        xdotool windowclose "$box"
        [[ $(cat "$work/dest/a.txt" 2>/dev/null) == a ]] || fail "the run did not copy"
        xdotool windowclose "$main"
        ends || fail "the program runs on after its box and its window were destroyed"
    fi
fi
if ((failures > 0)); then
    cat "$work/program.log" >&2
    exit 1
fi
echo "ok"
