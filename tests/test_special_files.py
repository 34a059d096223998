"""Paths that name no regular file: a FIFO, a UNIX socket, a character device and a directory.

Every open for reading refuses them at once with the error a directory gives. A FIFO without
a writer once blocked the open forever, so each case runs in a child process under a timeout:
a regression fails the test instead of hanging the run.
"""

import json
import os
import socket
import subprocess
import sys
from collections.abc import Iterator
from pathlib import Path

import pytest

# Tries every reading entry point on argv[1] and prints their outcomes as JSON.
CHILD = r"""
import json, sys
import orvelparse

path = sys.argv[1]
f = orvelparse.OrvelFile()
loaded = f.load(path)
w = orvelparse.OrvelWriter()
try:
    w.load(path)
    writer = "ok"
except RuntimeError as e:
    writer = str(e)
print(json.dumps({"load": [loaded, f.error], "writer": writer, "validate": orvelparse.validate(path)}))
"""

REFUSED = {"load": [False, "cannot open/map file"], "writer": "load failed: cannot read file",
           "validate": ["cannot load: cannot read file"]}


def probe(path: str) -> dict[str, object]:
    proc = subprocess.run([sys.executable, "-c", CHILD, path], capture_output=True, text=True, timeout=60)
    assert proc.returncode == 0, proc.stderr[-2000:]
    result: dict[str, object] = json.loads(proc.stdout)
    return result


@pytest.fixture
def listening_socket(tmp_path: Path) -> Iterator[Path]:
    path = tmp_path / "sock"
    with socket.socket(socket.AF_UNIX, socket.SOCK_STREAM) as s:
        s.bind(str(path))
        s.listen(1)
        yield path


def test_fifo_without_a_writer_is_refused_at_once(tmp_path: Path) -> None:
    fifo = tmp_path / "doc.orvel"
    os.mkfifo(fifo)
    assert probe(str(fifo)) == REFUSED


def test_fifo_with_a_writer_is_refused_unread(tmp_path: Path) -> None:
    """Even with data waiting, a FIFO is not a document; nothing is read from it."""
    fifo = tmp_path / "doc.orvel"
    os.mkfifo(fifo)
    reader = os.open(fifo, os.O_RDONLY | os.O_NONBLOCK)  # lets the writer's open succeed
    writer = os.open(fifo, os.O_WRONLY | os.O_NONBLOCK)
    try:
        os.write(writer, b"VXFCHUNK" + bytes(100))
        assert probe(str(fifo)) == REFUSED
        assert len(os.read(reader, 200)) == 108  # the bytes are still in the pipe
    finally:
        os.close(writer)
        os.close(reader)


def test_socket_is_refused(listening_socket: Path) -> None:
    assert probe(str(listening_socket)) == REFUSED


@pytest.mark.parametrize("device", ["/dev/null", "/dev/zero"])
def test_character_device_is_refused(device: str) -> None:
    if not os.path.exists(device):
        pytest.skip(f"{device} is missing")
    assert probe(device) == REFUSED


def test_directory_gives_the_same_refusal(tmp_path: Path) -> None:
    assert probe(str(tmp_path)) == REFUSED
