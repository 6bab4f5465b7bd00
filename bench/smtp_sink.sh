# Postfix's smtp-sink on a free loopback port, for the benchmarks: sourced by them.
# quillmast_start_smtp_sink BACKLOG starts it and sets $port and $sink_pid, or returns 1;
# quillmast_stop_smtp_sink stops it, and does nothing when it is not running.

sink_pid=
port=

quillmast_stop_smtp_sink() {
    if [ -n "$sink_pid" ]; then
        kill "$sink_pid" 2>/dev/null || true
        wait "$sink_pid" 2>/dev/null || true
    fi
    sink_pid=
}

quillmast_start_smtp_sink() {
    local backlog=$1 attempt
    local user=()
    [ "$(id -u)" -eq 0 ] && user=(-u nobody)
    # smtp-sink takes a port number, not 0: take one the system just handed out, and try again
    # should another program grab it in between.
    for attempt in 1 2 3 4 5; do
        port=$(/usr/bin/python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
        /usr/sbin/smtp-sink "${user[@]}" "127.0.0.1:$port" "$backlog" 2>/dev/null &
        sink_pid=$!
        for _ in $(seq 100); do
            (exec 3<>"/dev/tcp/127.0.0.1/$port") 2>/dev/null && return 0
            kill -0 "$sink_pid" 2>/dev/null || break
            sleep 0.05
        done
        quillmast_stop_smtp_sink
    done
    echo "smtp-sink did not start" >&2
    return 1
}
