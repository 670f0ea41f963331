"""The page's server and the browser around the web tests: the server gives
the page's files under its random path alone, to a request for this
address; Chromium leaves nothing running or on disk."""

import http.client
import os
import time

import pytest

from harness import browser, processes


def ask(server, method, path, host=None):
    """(status, Content-Type, body) of one request."""
    port = int(server.host.rpartition(":")[2])
    connection = http.client.HTTPConnection("127.0.0.1", port, timeout=10)
    try:
        connection.putrequest(method, path.format(token=server.token), skip_host=True)
        connection.putheader("Host", host or server.host)
        connection.endheaders(b"x=1" if method == "POST" else None)
        response = connection.getresponse()
        return response.status, response.getheader("Content-Type"), response.read()
    finally:
        connection.close()


@pytest.mark.parametrize("method, path, host, status, kind", [
    ("GET", "/{token}/", None, 200, "text/html; charset=utf-8"),
    ("GET", "/{token}/index.html?SDL_RENDER_DRIVER=software", None, 200, "text/html; charset=utf-8"),
    ("GET", "/{token}/random_triangles.wasm", None, 200, "application/wasm"),
    ("HEAD", "/{token}/random_triangles.js", None, 200, "text/javascript; charset=utf-8"),
    ("GET", "/", None, 404, None),
    ("GET", "/index.html", None, 404, None),
    ("GET", "/{token}", None, 404, None),
    ("GET", "/{token}x/index.html", None, 404, None),
    ("GET", "/{token}/../{token}/index.html", None, 404, None),
    ("GET", "/{token}/notes.txt", None, 404, None),
    ("GET", "/{token}/linked.html", None, 404, None),
    ("GET", "/{token}/", "rebound.example", 404, None),
    ("POST", "/{token}/", None, 501, None),
    ("PUT", "/{token}/index.html", None, 501, None),
], ids=["page", "page_with_hints", "wasm", "head", "root", "file_at_root", "path_alone", "path_longer",
        "dot_dot", "other_file_of_the_folder", "link", "other_host", "post", "put"])
def test_the_server_gives_the_pages_files_under_its_path_alone(page_copy, method, path, host, status, kind):
    folder, serve = page_copy
    (folder / "notes.txt").write_text("not the page's\n", encoding="utf-8")
    (folder / "linked.html").symlink_to(folder / "index.html")
    server = serve()
    got, content_type, body = ask(server, method, path, host)
    assert got == status
    if status == 200:
        assert content_type == kind
        name = path.format(token=server.token).split("?")[0].rpartition("/")[2] or "index.html"
        assert body == (b"" if method == "HEAD" else (folder / name).read_bytes())
    assert sorted(os.listdir(folder)) == sorted([*browser.PAGE_FILES, "notes.txt", "linked.html"])


def test_a_page_file_that_is_a_link_is_not_given(page_copy):
    folder, serve = page_copy
    (folder / "index.html").unlink()
    (folder / "index.html").symlink_to("/etc/hostname")
    assert ask(serve(), "GET", "/{token}/")[0] == 404


def test_chromium_leaves_nothing_running_or_on_disk():
    started = browser.Chromium()
    group, folder = started.group, started.folder
    assert processes.group_running(group)
    started.open("about:blank")
    started.quit()
    assert not processes.group_running(group)
    # Its crash handler, in a session of its own, goes with the browser.
    deadline = time.monotonic() + processes.allowed(10)
    while browser.processes_naming(folder) and time.monotonic() < deadline:
        time.sleep(0.1)
    assert browser.processes_naming(folder) == []
    assert not os.path.exists(folder)
