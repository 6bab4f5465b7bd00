# The benchmarks' SMTP sink (bench/sink.cpp) on a free loopback port: sourced by them.
# quillmast_start_sink PROGRAM [OPTION...] starts it and sets $port and $sink_pid, or returns 1;
# quillmast_stop_sink stops it, and does nothing when it is not running.

sink_pid=
port=

quillmast_stop_sink() {
    if [ -n "$sink_pid" ]; then
        kill "$sink_pid" 2>/dev/null || true
        wait "$sink_pid" 2>/dev/null || true
    fi
    sink_pid=
}

quillmast_start_sink() {
    local program=$1 said
    shift
    said=$(mktemp "${TMPDIR:-/tmp}/quillmast-sink-XXXXXX")
    # Port 0: the system hands out a free port, and the sink says which one.
    "$program" "$@" 127.0.0.1 0 >"$said" &
    sink_pid=$!
    port=
    for _ in $(seq 100); do
        port=$(head -n 1 "$said")
        [ -n "$port" ] && break
        kill -0 "$sink_pid" 2>/dev/null || break
        sleep 0.05
    done
    rm -f "$said"
    if [ -z "$port" ]; then
        quillmast_stop_sink
        echo "the sink did not start" >&2
        return 1
    fi
}
