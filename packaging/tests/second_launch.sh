#!/bin/sh
# A second launch of the program with a file hands it to the running one and ends:
#   second_launch.sh PROGRAM
# Runs on Qt's offscreen platform with private runtime, configuration and cache folders; the
# running program's settings must list the file as opened, and it must still be the only one.
set -eu
program="$(cd "$(dirname "$1")" && pwd)/$(basename "$1")"
scratch="$(mktemp -d)"
primary=""
cleanup() {
    if [ -n "$primary" ] && kill -0 "$primary" 2>/dev/null; then
        kill -TERM "$primary" 2>/dev/null || true
        wait "$primary" 2>/dev/null || true
    fi
    rm -rf "$scratch"
}
trap cleanup EXIT INT TERM
fail() {
    echo "second_launch: $*" >&2
    [ -f "$scratch/primary.log" ] && sed 's/^/  primary: /' "$scratch/primary.log" >&2
    exit 1
}
# Waits up to 60 s (in 0.1 s steps) for a shell condition.
wait_for() {
    i=0
    while ! eval "$1"; do
        i=$((i + 1))
        [ "$i" -ge 600 ] && return 1
        sleep 0.1
    done
}

mkdir -m 700 "$scratch/run"
mkdir -p "$scratch/config" "$scratch/cache" "$scratch/images"
export XDG_RUNTIME_DIR="$scratch/run" XDG_CONFIG_HOME="$scratch/config" XDG_CACHE_HOME="$scratch/cache"
export QT_QPA_PLATFORM=offscreen
unset LUMENFIELD_DEV || true
/usr/bin/python3 -c "from PIL import Image; Image.new('L', (64, 48), 90).save('$scratch/images/handed.tif')"

"$program" >"$scratch/primary.log" 2>&1 &
primary=$!
wait_for "[ -S '$scratch/run/lumenfield.socket' ] || ! kill -0 $primary 2>/dev/null" || fail "no socket after 60 s"
kill -0 "$primary" 2>/dev/null || fail "the first program ended"

# From another working folder, by a relative name.
rc=0
(cd "$scratch/images" && timeout 60 "$program" handed.tif >"$scratch/second.log" 2>&1) || rc=$?
[ "$rc" -eq 0 ] || { cat "$scratch/second.log" >&2; fail "second launch exited $rc"; }
settings="$scratch/config/Lumenfield/Lumenfield.conf"
wait_for "grep -q 'images/handed.tif' '$settings' 2>/dev/null" || fail "the running program did not open the handed file"
kill -0 "$primary" 2>/dev/null || fail "the first program ended after the hand-off"

# Junk on the socket (not JSON, more than the message limit, a peer that goes away) is dropped;
# the running program stays and takes the next launch.
/usr/bin/python3 - "$scratch/run/lumenfield.socket" <<'PY' || fail "could not reach the socket"
import socket, sys
for payload in (b'not json\n', b'{"files": 7}\n', b'x' * (2 << 20), b'{"files": ["/a"'):
    s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
    s.connect(sys.argv[1])
    try:
        s.sendall(payload)
    except OSError:
        pass  # the program hung up on an oversized message, as it should
    s.close()
PY
/usr/bin/python3 -c "from PIL import Image; Image.new('L', (40, 30), 20).save('$scratch/images/after-junk.tif')"
rc=0
timeout 60 "$program" "$scratch/images/after-junk.tif" >"$scratch/fourth.log" 2>&1 || rc=$?
[ "$rc" -eq 0 ] || { cat "$scratch/fourth.log" >&2; fail "launch after junk exited $rc"; }
wait_for "grep -q 'after-junk.tif' '$settings' 2>/dev/null" || fail "the running program did not open a file after junk"

# Without a file the running window only comes forward.
rc=0
timeout 60 "$program" >"$scratch/third.log" 2>&1 || rc=$?
[ "$rc" -eq 0 ] || { cat "$scratch/third.log" >&2; fail "launch without a file exited $rc"; }
kill -0 "$primary" 2>/dev/null || fail "the first program ended after a launch without a file"
echo "second_launch: handed over"
