# Sourced by the project's bash scripts. Long commands run through `run`: as
# a job in a process group of its own, waited for, so that Ctrl+C, SIGTERM,
# SIGHUP (a closed terminal), SIGQUIT or SIGUSR1 is acted on at once and ends
# the job's whole group with the script (exit 128 + the signal's number).
# Without it bash would wait for the command before its trap, or die at once
# on the signal and leave the command running.

_rt_job=""

_rt_stop() {
    trap '' INT TERM HUP QUIT USR1
    if [[ -n $_rt_job ]]; then
        kill -TERM -- "-$_rt_job" 2>/dev/null || true
        wait "$_rt_job" 2>/dev/null || true
        # Whatever in the group ignored SIGTERM (SDL makes a quit event of it)
        # is killed, and the script ends only once the group is gone.
        local i
        for ((i = 0; i < 100; i++)); do
            kill -KILL -- "-$_rt_job" 2>/dev/null || break
            sleep 0.05
        done
    fi
    exit "$1"
}
trap '_rt_stop 130' INT
trap '_rt_stop 143' TERM
trap '_rt_stop 129' HUP
trap '_rt_stop 131' QUIT
trap '_rt_stop 138' USR1

# run COMMAND...: runs it to its end and returns its status.
run() {
    local status=0
    # Job control gives the job its own process group, and unlike a plain
    # background command it keeps SIGINT as it was; it goes off again at once
    # so that bash prints no job notices.
    set -m
    "$@" &
    _rt_job=$!
    set +m
    wait "$_rt_job" || status=$?
    _rt_job=""
    return "$status"
}

# is_count TEXT MAX: TEXT is a whole number from 1 to MAX (no sign, no
# leading zero, few enough digits that bash's arithmetic cannot overflow).
is_count() {
    [[ $1 =~ ^[1-9][0-9]{0,8}$ ]] && (($1 <= $2))
}
