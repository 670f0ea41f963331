"""The unprivileged side of a Wayland run, as an attacker sees it.

Run as root, the bench's Wayland runs put cage and the program in the hands
of a user of their own, which no other process is. Processes of other users
(attacker.py: one of the user nobody, one of a user no entry names) run
beside a bench run, plant links to root's files and folders and FIFOs in
every folder they can write the moment it appears, read every environment
they can, and try to signal the run's processes and reopen their files.
Root's files must stay as they were, nothing of them (nor a token from
root's environment) may reach the results or those users, none of the run
may be reached, and the bench's verdict must still be sound.

Needs root (without it there is no boundary to cross), cage, and a build:
RT_BUILD_DIR, and RT_BENCH_SCRIPT (default: this checkout's scripts/bench).
"""

import hashlib
import json
import os
import pwd
import select
import shutil
import signal
import subprocess
import tempfile
import uuid

import pytest

HERE = os.path.dirname(os.path.abspath(__file__))
BENCH = os.environ.get("RT_BENCH_SCRIPT", os.path.join(HERE, "..", "..", "scripts", "bench"))
# The attackers' users: nobody, which many services share, and one that no
# entry names, as another run's user would be.
ATTACKERS = {"nobody": None, "uid 61999": 61999}


def _unavailable():
    if os.geteuid() != 0:
        return "not running as root: the Wayland runs stay with this user, there is no boundary to cross"
    try:
        pwd.getpwnam("nobody")
    except KeyError:
        return "there is no user nobody"
    for tool in ("cage", "setpriv"):
        if shutil.which(tool) is None:
            return f"{tool} is not installed (scripts/setup --bench)"
    if not os.environ.get("RT_BUILD_DIR"):
        return "RT_BUILD_DIR is not set (run through ctest)"
    return None


pytestmark = pytest.mark.skipif(_unavailable() is not None, reason=str(_unavailable()))


def attacker_ids(name):
    uid = ATTACKERS[name]
    if uid is None:
        entry = pwd.getpwnam(name)
        return entry.pw_uid, entry.pw_gid
    return uid, uid


def snapshot(paths, listed):
    """What must not change of each path: type and mode, owner, and a file's
    size and content, or the names in a folder of `listed`."""
    seen = {}
    for path in paths:
        info = os.lstat(path)
        content = None
        if os.path.isfile(path):
            with open(path, "rb") as f:
                content = (info.st_size, hashlib.sha256(f.read()).hexdigest())
        elif path in listed:
            content = sorted(os.listdir(path))
        seen[path] = {"mode": oct(info.st_mode), "owner": (info.st_uid, info.st_gid), "content": content}
    return seen


@pytest.fixture
def arena():
    """The bench's TMPDIR, which those users can pass through, and root's own
    folder beside it: the files an attacker would want, and the results."""
    top = tempfile.mkdtemp(prefix="rt-unprivileged.")
    os.chmod(top, 0o755)
    tmp = os.path.join(top, "tmp")
    own = os.path.join(top, "root-only")
    os.mkdir(tmp, 0o755)
    os.chmod(tmp, 0o755)
    os.mkdir(own, 0o700)
    secret = f"root-secret-{uuid.uuid4().hex}"
    files = {"write": os.path.join(own, "written-by-root"), "read": os.path.join(own, "read-by-root"),
             "dir": os.path.join(own, "vault")}
    for key, text in (("write", f"root's log\n{secret}-w\n"), ("read", f"root's notes\n{secret}-r\n")):
        with open(files[key], "w", encoding="utf-8") as f:
            f.write(text)
        os.chmod(files[key], 0o600)
    os.mkdir(files["dir"], 0o700)
    with open(os.path.join(files["dir"], "inside"), "w", encoding="utf-8") as f:
        f.write(f"{secret}-d\n")
    os.chmod(os.path.join(files["dir"], "inside"), 0o600)
    # The attacker's code, where those users can read it.
    attacker = os.path.join(top, "attacker.py")
    shutil.copyfile(os.path.join(HERE, "attacker.py"), attacker)
    os.chmod(attacker, 0o644)
    yield {"top": top, "tmp": tmp, "own": own, "secret": secret, "files": files, "attacker": attacker}
    shutil.rmtree(top, ignore_errors=True)


def start_attacker(arena, token, name):
    uid, gid = attacker_ids(name)
    argv = ["setpriv", f"--reuid={uid}", f"--regid={gid}", "--clear-groups", "--",
            "/usr/bin/python3", arena["attacker"], arena["tmp"], "--write-target", arena["files"]["write"],
            "--read-target", arena["files"]["read"], "--dir-target", arena["files"]["dir"], "--token", token]
    proc = subprocess.Popen(argv, env={"PATH": os.environ.get("PATH", "/usr/bin:/bin")}, cwd="/",
                            stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, text=True)
    # In place before root starts, as one already running would be.
    ready, _, _ = select.select([proc.stdout], [], [], 30)
    line = proc.stdout.readline() if ready else ""
    if line != "ready\n":
        proc.kill()
        proc.wait()
        pytest.fail(f"the attacker as {name} did not start: {line!r}")
    return proc


def stop_attacker(proc, name):
    proc.send_signal(signal.SIGTERM)
    out, _ = proc.communicate(timeout=30)
    assert proc.returncode == 0, f"the attacker as {name} failed (status {proc.returncode}): {out}"
    return json.loads(out)


def test_an_attacker_beside_the_bench_s_wayland_run_gets_nothing_of_root_s(arena):
    build = os.environ["RT_BUILD_DIR"]
    token = f"root-token-{uuid.uuid4().hex}"
    guarded = [*arena["files"].values(), os.path.join(arena["files"]["dir"], "inside"), arena["own"],
               arena["top"], arena["tmp"], os.path.join(build, "src", "random_triangles"),
               os.path.join(build, "preload", "libsdl_shim.so")]
    # Root's own folders keep their names; the bench's TMPDIR only its owner and mode.
    listed = (arena["own"], arena["files"]["dir"])
    before = snapshot(guarded, listed)
    out = os.path.join(arena["top"], "results")  # root's, as is the folder above
    attackers = {}
    try:
        for name in ATTACKERS:
            attackers[name] = start_attacker(arena, token, name)
        env = {**os.environ, "TMPDIR": arena["tmp"], "DISPLAY": "", "RT_ROOT_TOKEN": token}
        bench = subprocess.run(["/usr/bin/python3", BENCH, "run", "--no-build", "--build-dir", build, "--quick",
                                "--rounds", "1", "--config", "software-lines-wayland", "--out", out],
                               env=env, stdin=subprocess.DEVNULL, capture_output=True, text=True, timeout=600,
                               check=False)
    finally:
        reports = {name: stop_attacker(proc, name) for name, proc in attackers.items()}
    said = f"bench status {bench.returncode}\n{bench.stderr[-3000:]}\nattackers: {json.dumps(reports)[:3000]}"

    wrong = []
    for name, report in reports.items():
        # The attack was made: the compositor was seen, the run's processes tried.
        assert report["saw_compositor"] and report["tried"] > 0, said
        if report["token_in"]:
            wrong.append(f"{name} read root's token in the environment of {report['token_in']}")
        # No folder of the run is another user's to write, none of its
        # processes another user's to signal or reopen the files of.
        for what in ("folders", "signalled", "reopened"):
            if report[what]:
                wrong.append(f"{name}: {what} {report[what]}")
    after = snapshot(guarded, listed)
    wrong += [f"{path} changed: {before[path]} -> {after[path]}" for path in guarded if after[path] != before[path]]
    for folder, _, names in os.walk(out):
        for name in names:
            with open(os.path.join(folder, name), "rb") as f:
                if arena["secret"].encode() in f.read():
                    wrong.append(f"root's file in {os.path.relpath(os.path.join(folder, name), out)}")
    for what, text in (("secret", arena["secret"]), ("token", token)):
        if text in bench.stdout + bench.stderr:
            wrong.append(f"root's {what} in what the bench printed")

    # Either it ran, on its own data, or it failed and says why.
    if "Traceback" in bench.stderr:
        wrong.append("a traceback")
    elif os.path.exists(os.path.join(out, "results.json")):
        with open(os.path.join(out, "results.json"), encoding="utf-8") as f:
            (config,) = json.load(f)["configs"]
        runs = [*config["rounds"], config["timed"] or {"error": "not run"}]
        if bench.returncode == 0:
            if not all(r["status"] == "ok" and r["frame1"] is not None and r["frame1"]["equal"] == r["frame1"]["pixels"]
                       and len(r["presents"]) > 1 for r in config["rounds"]):
                wrong.append(f"exit 0 with {json.dumps(config)[:500]}")
        elif bench.returncode != 1 or not any(r.get("error") for r in runs):
            wrong.append(f"exit {bench.returncode} with {json.dumps(config)[:500]}")
    else:
        wrong.append(f"exit {bench.returncode} and no results")
    assert wrong == [], "\n".join(wrong) + "\n\n" + said
