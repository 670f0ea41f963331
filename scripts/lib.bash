# Sourced by the project's bash scripts. Long commands run through `run`: as
# a job in a process group of its own, waited for, so that Ctrl+C, SIGTERM,
# SIGHUP (a closed terminal), SIGQUIT or SIGUSR1 is acted on at once and ends
# the job's whole group with the script (exit 128 + the signal's number).
# Without it bash would wait for the command before its trap, or die at once
# on the signal and leave the command running.

_rt_job=""

# _rt_running PGID: a process of the group is still running. A zombie does not
# count: it only waits to be reaped by init, which on some machines takes
# seconds.
_rt_running() {
    kill -0 -- "-$1" 2>/dev/null || return 1
    local stat fields
    for stat in /proc/[0-9]*/stat; do
        { read -r fields <"$stat"; } 2>/dev/null || continue
        # state, parent, group: after the command name, which may hold spaces
        [[ ${fields##*) } =~ ^([A-Za-z])\ -?[0-9]+\ ([0-9]+) ]] || continue
        [[ ${BASH_REMATCH[2]} == "$1" && ${BASH_REMATCH[1]} != [ZX] ]] && return 0
    done
    return 1
}

_rt_stop() {
    trap '' INT TERM HUP QUIT USR1
    # bash's own list of jobs as well: a signal that comes while `run` starts
    # its job is acted on before the job's id is noted.
    local -a groups=()
    mapfile -t groups < <(jobs -p)
    [[ -z $_rt_job ]] || groups+=("$_rt_job")
    local job i
    for job in "${groups[@]}"; do
        kill -TERM -- "-$job" 2>/dev/null || kill -TERM "$job" 2>/dev/null || true
    done
    for job in "${groups[@]}"; do wait "$job" 2>/dev/null || true; done
    # Whatever in a group ignored SIGTERM (SDL makes a quit event of it) is
    # killed, and the script ends only once the groups are gone.
    for job in "${groups[@]}"; do
        for ((i = 0; i < 100; i++)); do
            kill -KILL -- "-$job" 2>/dev/null || break
            _rt_running "$job" || break
            sleep 0.05
        done
    done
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
