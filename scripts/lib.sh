# Shared by the scripts: sourced, not run.

# The version string the installed OBS reports (obs_get_version_string), which
# the module is then built to accept.
installed_obs_version() {
    local tmp
    tmp=$(mktemp -d)
    printf '#include <obs.h>\n#include <stdio.h>\nint main(void){puts(obs_get_version_string());return 0;}\n' >"$tmp/v.c"
    cc "$tmp/v.c" $(pkg-config --cflags --libs libobs) -o "$tmp/v" >/dev/null
    "$tmp/v"
    rm -rf "$tmp"
}

# Starts a private Xvfb and exports DISPLAY; XVFB_PID is set for stop_xvfb.
start_xvfb() {
    local size=${1:-1920x1080x24} fifo display
    fifo=$(mktemp -u)
    mkfifo "$fifo"
    Xvfb -displayfd 3 -screen 0 "$size" -nolisten tcp 3>"$fifo" >/dev/null 2>&1 &
    XVFB_PID=$!
    read -r display <"$fifo"
    rm -f "$fifo"
    export DISPLAY=":$display"
}

stop_xvfb() {
    if [ -n "${XVFB_PID:-}" ]; then
        kill "$XVFB_PID" 2>/dev/null || true
        wait "$XVFB_PID" 2>/dev/null || true
        XVFB_PID=
    fi
}
