"""scripts/demo --web. With no display: the page in headless Chromium, its
rate lines on standard output, the close request on Ctrl+C or after
--seconds, the native demo's statuses. With one: the page's address handed
to the user's browser. Nothing left running or listening afterwards."""

import http.client
import os
import pathlib
import re
import shutil
import signal
import subprocess
import tempfile
import time

import pytest

from harness import browser, environment, processes, shimlog

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
URL = re.compile(r"serving the page at http://127\.0\.0\.1:(\d+)(/\S+/) ")


@pytest.mark.parametrize("options, stop, status, says", [
    ([], signal.SIGINT, 130, "closing the window (Ctrl+C again to end the browser)"),
    ([], signal.SIGTERM, 143, "closing the window (Ctrl+C again to end the browser)"),
    (["--seconds", "1"], None, 0, "1 s are up: closing the window"),
], ids=["ctrl_c", "sigterm", "seconds"])
def test_demo_web_with_no_display_prints_the_rate_lines_and_closes(web_build, tmp_path, request, options, stop,
                                                                   status, says):
    # Short, so that the browser's folder is made in it.
    tmp = pathlib.Path(tempfile.mkdtemp(dir="/tmp"))
    request.addfinalizer(lambda: shutil.rmtree(tmp, ignore_errors=True))
    env = environment.child_env(HOME=str(tmp_path), TMPDIR=str(tmp), DISPLAY=None)
    argv = [os.path.join(ROOT, "scripts", "demo"), "--web", "--no-build", "--build-dir", web_build, *options]
    proc = subprocess.Popen(argv, env=env, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                            stderr=subprocess.PIPE, text=True, start_new_session=True)
    try:
        if stop is not None:
            # The signal comes once the first rate line is out.
            first = proc.stdout.readline()
            assert shimlog.rate(first) is not None, f"{first!r}: {'' if proc.poll() is None else proc.stderr.read()}"
            proc.send_signal(stop)
        out, err = proc.communicate(timeout=processes.allowed(60))
    finally:
        if proc.poll() is None:
            os.killpg(proc.pid, signal.SIGKILL)
            proc.wait()
    assert proc.returncode == status, err
    assert all(shimlog.rate(line) is not None for line in out.splitlines()), out
    assert says in err and err.rstrip().endswith("the demo ended normally"), err
    port, _path = URL.search(err).groups()
    with pytest.raises(ConnectionRefusedError):
        connection = http.client.HTTPConnection("127.0.0.1", int(port), timeout=5)
        connection.request("GET", "/")
    deadline = time.monotonic() + processes.allowed(10)
    while browser.processes_naming(str(tmp)) and time.monotonic() < deadline:
        time.sleep(0.1)
    assert browser.processes_naming(str(tmp)) == [], "a browser of the demo's is left running"
    assert os.listdir(tmp) == [], "the demo left files in its TMPDIR"


def test_demo_web_with_a_display_opens_the_page_in_the_users_browser(web_build, xvfb, tmp_path):
    # The user's browser: a stand-in xdg-open that notes the address.
    bin_dir = tmp_path / "bin"
    bin_dir.mkdir()
    opened = tmp_path / "opened"
    (bin_dir / "xdg-open").write_text(f'#!/bin/sh\nprintf "%s\\n" "$1" >"{opened}"\n', encoding="utf-8")
    (bin_dir / "xdg-open").chmod(0o755)
    env = environment.child_env(HOME=str(tmp_path), DISPLAY=xvfb().display, PATH=f"{bin_dir}:{os.environ['PATH']}")
    argv = [os.path.join(ROOT, "scripts", "demo"), "--web", "--no-build", "--build-dir", web_build]
    proc = subprocess.Popen(argv, env=env, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                            stderr=subprocess.PIPE, text=True, start_new_session=True)
    try:
        deadline = time.monotonic() + processes.allowed(30)
        while not (opened.exists() and opened.read_text(encoding="utf-8").endswith("\n")):
            assert proc.poll() is None and time.monotonic() < deadline, proc.communicate()[1]
            time.sleep(0.1)
        url = opened.read_text(encoding="utf-8").strip()
        match = re.fullmatch(r"http://127\.0\.0\.1:(\d+)(/[A-Za-z0-9_-]{20,}/)", url)
        assert match, url
        connection = http.client.HTTPConnection("127.0.0.1", int(match.group(1)), timeout=10)
        connection.request("GET", match.group(2))
        response = connection.getresponse()
        assert response.status == 200 and b"random_triangles.js" in response.read()
        connection.close()
        proc.send_signal(signal.SIGINT)
        out, err = proc.communicate(timeout=processes.allowed(30))
    finally:
        if proc.poll() is None:
            os.killpg(proc.pid, signal.SIGKILL)
            proc.wait()
    assert proc.returncode == 130, err
    assert out == ""
    assert f"serving the page at {url} " in err
    with pytest.raises(ConnectionRefusedError):
        http.client.HTTPConnection("127.0.0.1", int(match.group(1)), timeout=5).request("GET", "/")
