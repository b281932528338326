# Sourced by the scripts that show a live picture: starts the test camera on
# loopback (GStreamer's RTSP server, tests/peers/rtsp_server.py under
# Debian's /usr/bin/python3) serving H.264 at 640x480, 25 fps.
#
#   start_test_camera NAME SCRATCH [SERVER OPTION...]
#
# NAME prefixes the messages; SCRATCH is a folder for the camera's output;
# further options go to the server (--auth digest --user U --password P).
# Runs from the source tree's top.
# Sets camera_pid and url (rtsp://127.0.0.1:PORT/h264); exits 1 when the
# camera did not start. The caller ends it with stop_test_camera.
start_test_camera() {
  local name=$1 scratch=$2 port
  shift 2
  # Port 0: the camera binds a port the system picks and names it in its
  # READY line, so nothing can take the port between the choice and the bind.
  /usr/bin/python3 tests/peers/rtsp_server.py --port 0 --mounts h264 --size 640x480 --fps 25 "$@" \
    >"$scratch/camera.out" 2>"$scratch/camera.err" &
  camera_pid=$!
  for _ in $(seq 100); do
    grep -q READY "$scratch/camera.out" 2>/dev/null && break
    kill -0 "$camera_pid" 2>/dev/null || break
    sleep 0.1
  done
  if ! grep -q READY "$scratch/camera.out" 2>/dev/null; then
    echo "$name: the test camera did not start:" >&2
    cat "$scratch/camera.err" >&2
    exit 1
  fi
  port=$(sed -n 's/^READY \([0-9]*\)$/\1/p' "$scratch/camera.out" | head -n 1)
  url=rtsp://127.0.0.1:$port/h264
  echo "$name: test camera at $url" >&2
}

# Ends the camera start_test_camera started, when it runs.
stop_test_camera() {
  if [ -n "${camera_pid:-}" ]; then kill "$camera_pid" 2>/dev/null || true; wait "$camera_pid" 2>/dev/null || true; fi
  camera_pid=
}
