# Sourced by the project's bash scripts. Ctrl+C (SIGINT), SIGTERM, SIGHUP (a
# closed terminal), SIGQUIT or SIGUSR1 ends a script with 128 + the signal's
# number, in one of two ways (on_signal):
#   stop    the default: long commands run through `run`, as a job in a
#           process group of its own, waited for, so that the signal is acted
#           on at once and ends the job's whole group with the script.
#           Without it bash would wait for the command before its trap, or
#           die at once on the signal and leave the command running.
#   finish  the long command runs in the foreground (apt-get, where sudo may
#           ask for a password): the terminal's signal reaches it too and it
#           ends as it sees fit (apt-get finishes its step first); bash acts
#           on the signal once it is back, and ends the script, signalling
#           nothing.

_rt_job=""

# What a caller's shell may hold must not change what a script does: with
# CDPATH set, `cd` prints where it went into a `$(cd ... && pwd)`; an
# exported SHELLOPTS=noclobber refuses the files a script truncates on
# purpose; a shell without HOME (cron's, a service's) fails under `set -u`,
# and bash's ~ then gives the home the user database has.
unset CDPATH
set +o noclobber
if [[ ! -v HOME ]]; then
    HOME=~
    [[ $HOME == /* ]] || unset HOME
fi

_rt_name=${0##*/}

# say MESSAGE...: one line on standard error, named after the script. An
# error stream that is closed or full does not stop the script: the status
# still says what happened.
say() { printf '%s: %s\n' "$_rt_name" "$*" >&2 || true; }
fail() { say "$@"; exit 1; }
usage_error() { say "$@"; exit 2; }

# write_out: standard input (a usage text, say) onto standard output. When
# that write fails, the script says so as coreutils do, once, and carries
# on; finish then makes its status 1.
_rt_out_error=""
write_out() {
    local text="" error="" status=0
    IFS= read -r -d '' text || true
    { error=$(printf '%s' "$text" 2>&1 >&3); } 2>/dev/null 3>&1 || status=$?
    ((status)) || return 0
    # A reader that went away (`| head`) ends it as it ends cat: by SIGPIPE.
    ((status != 128 + 13)) || exit "$status"
    # bash's own words end with the system's: "printf: write error: REASON";
    # a closed standard output leaves none.
    error=${error##*: }
    if [[ -z $_rt_out_error ]]; then
        _rt_out_error=${error:-Bad file descriptor}
        say "cannot write to standard output: $_rt_out_error"
    fi
}

# out LINE...: one line onto standard output, as write_out.
out() { write_out <<<"$*"; }

# finish [STATUS]: ends the script with STATUS (0 by default), or with 1
# where it would be 0 but standard output could not be written.
finish() {
    local status=${1:-0}
    ((status != 0)) || [[ -z $_rt_out_error ]] || status=1
    exit "$status"
}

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

# _rt_stop_jobs: ends the groups `run` started, and only once they are gone.
_rt_stop_jobs() {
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
    # killed.
    for job in "${groups[@]}"; do
        for ((i = 0; i < 100; i++)); do
            kill -KILL -- "-$job" 2>/dev/null || break
            _rt_running "$job" || break
            sleep 0.05
        done
    done
}

_rt_signals=(INT TERM HUP QUIT USR1)
_rt_on_signal=stop

# on_signal stop|finish: how the script ends on a signal (see the top).
on_signal() {
    case "$1" in
    stop | finish) _rt_on_signal=$1 ;;
    *) say "on_signal takes stop or finish, not '$1'"; exit 1 ;;
    esac
}

# _rt_signal STATUS: the one trap of every signal.
_rt_signal() {
    trap '' "${_rt_signals[@]}"
    [[ $_rt_on_signal == finish ]] || _rt_stop_jobs
    exit "$1"
}
for _rt_sig in "${_rt_signals[@]}"; do
    # shellcheck disable=SC2064 # the status is fixed when the trap is set
    trap "_rt_signal $((128 + $(kill -l "$_rt_sig")))" "$_rt_sig"
done
unset _rt_sig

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
