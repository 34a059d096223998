"""Where a save goes and why it fails: symbolic links are followed to the file they finally
name and kept; a target the caller may not write, a pipe or a socket is refused; every failure
keeps its message and carries the system's cause (errno, strerror, filename) as __cause__."""

import errno
import json
import os
import pwd
import select
import shutil
import signal
import socket
import stat
import tempfile
from collections.abc import Callable, Iterator
from pathlib import Path
from typing import NamedTuple

import pytest

import orvelbuild as ob
import orvelparse
from fixture_types import WriteDoc

W, H = 300, 200


def sample_doc() -> ob.Doc:
    return ob.Doc(W, H, layers=[ob.Raster("Paper", ob.Pixels.fill(W, H, (250, 250, 240, 255))),
                                ob.Raster("Ink", ob.painting(W, H, 2))])


# ---- links -------------------------------------------------------------------------------

class LinkCase(NamedTuple):
    name: str
    links: dict[str, str]  # link path -> link text, relative to the directory of the test
    saved: str             # the path given to save
    written: str           # the file that must receive the document
    exists: bool           # the written file is there before the save


LINK_CASES = [
    LinkCase("relative", {"doc.orvel": "real.orvel"}, "doc.orvel", "real.orvel", True),
    LinkCase("absolute", {"doc.orvel": "{base}/d1/real.orvel"}, "doc.orvel", "d1/real.orvel", True),
    LinkCase("dangling", {"doc.orvel": "d1/new.orvel"}, "doc.orvel", "d1/new.orvel", False),
    LinkCase("relative chain", {"doc.orvel": "d1/hop", "d1/hop": "../d2/last", "d2/last": "real.orvel"},
             "doc.orvel", "d2/real.orvel", True),
    LinkCase("chain ending dangling", {"doc.orvel": "d1/hop", "d1/hop": "../d2/new.orvel"},
             "doc.orvel", "d2/new.orvel", False),
    LinkCase("link inside a linked directory", {"dl": "d2", "d2/doc.orvel": "../d1/real.orvel"},
             "dl/doc.orvel", "d1/real.orvel", True),
]


def tree(base: Path) -> dict[str, str]:
    """Every entry under base: a link's text, a file's size and mode, or 'dir'."""
    out: dict[str, str] = {}
    for root, dirs, files in os.walk(base):
        for name in dirs + files:
            p = Path(root) / name
            rel = str(p.relative_to(base))
            st = p.lstat()
            if stat.S_ISLNK(st.st_mode):
                out[rel] = "-> " + os.readlink(p)
            elif stat.S_ISDIR(st.st_mode):
                out[rel] = "dir"
            else:
                out[rel] = f"{st.st_size} bytes, mode {stat.S_IMODE(st.st_mode):o}"
    return out


@pytest.mark.parametrize("case", LINK_CASES, ids=[c.name for c in LINK_CASES])
def test_saving_through_links_writes_the_final_target_and_keeps_the_links(
        write_doc: WriteDoc, tmp_path: Path, case: LinkCase) -> None:
    src, _ = write_doc(sample_doc(), name="source.orvel")
    w = orvelparse.OrvelWriter()
    w.load(str(src))
    reference = tmp_path / "reference.orvel"
    w.save(str(reference))
    expected = reference.read_bytes()
    reference.unlink()

    base = tmp_path / "t"
    for d in ("d1", "d2"):
        (base / d).mkdir(parents=True)
    written = base / case.written
    if case.exists:
        written.write_bytes(b"old")
        written.chmod(0o640)
    for link, text in case.links.items():
        os.symlink(text.format(base=base), base / link)
    before = tree(base)

    assert w.save(str(base / case.saved)) == len(expected)
    assert written.read_bytes() == expected
    after = tree(base)
    mode = 0o640 if case.exists else 0o666 & ~current_umask()
    assert after.pop(case.written) == f"{len(expected)} bytes, mode {mode:o}"
    before.pop(case.written, None)
    assert after == before  # every link as it was, nothing else created or left behind
    assert orvelparse.validate(str(base / case.saved)) == []


def current_umask() -> int:
    mask = os.umask(0)
    os.umask(mask)
    return mask


def test_a_character_device_is_written_in_place(write_doc: WriteDoc, tmp_path: Path) -> None:
    device = tmp_path / "null"
    try:
        os.mknod(device, stat.S_IFCHR | 0o666, os.makedev(1, 3))
    except PermissionError:
        pytest.skip("no permission to make a device node here")
    src, _ = write_doc(sample_doc())
    w = orvelparse.OrvelWriter()
    w.load(str(src))
    assert w.save(str(device)) > 0
    assert stat.S_ISCHR(device.lstat().st_mode)


# ---- failures ----------------------------------------------------------------------------

def save_outcome(source: Path, target: Path) -> list[object]:
    """["saved"], or the message and the cause's type, errno, strerror and filename."""
    w = orvelparse.OrvelWriter()
    w.load(str(source))
    try:
        w.save(str(target))
        return ["saved"]
    except RuntimeError as e:
        c = e.__cause__
        return [str(e), type(c).__name__, c.errno, c.strerror, c.filename] if isinstance(c, OSError) else [str(e), repr(c)]


class Failing(NamedTuple):
    name: str
    make: Callable[[Path], tuple[Path, Path]]  # base -> (path given to save, filename of the cause)
    code: int
    cause: str
    unprivileged: bool = False


def missing_directory(base: Path) -> tuple[Path, Path]:
    return base / "missing" / "out.orvel", base / "missing"


def directory(base: Path) -> tuple[Path, Path]:
    (base / "sub").mkdir()
    return base / "sub", base / "sub"


def read_only_target(base: Path) -> tuple[Path, Path]:
    # The caller's own file in a directory it may write: only the file's mode forbids it.
    target = base / "ro.orvel"
    target.write_bytes(b"keep me")
    give_to_caller(target)
    target.chmod(0o444)
    return target, target


def read_only_target_through_a_link(base: Path) -> tuple[Path, Path]:
    target, _ = read_only_target(base)
    os.symlink("ro.orvel", base / "doc.orvel")
    return base / "doc.orvel", target


def read_only_directory(base: Path) -> tuple[Path, Path]:
    locked = base / "locked"
    locked.mkdir()
    give_to_caller(locked)
    locked.chmod(0o555)
    return locked / "out.orvel", locked


def name_too_long(base: Path) -> tuple[Path, Path]:
    target = base / ("n" * 300 + ".orvel")
    return target, target


def link_loop(base: Path) -> tuple[Path, Path]:
    os.symlink("b.orvel", base / "a.orvel")
    os.symlink("a.orvel", base / "b.orvel")
    return base / "a.orvel", base / "a.orvel"


def fifo(base: Path) -> tuple[Path, Path]:
    os.mkfifo(base / "pipe")
    return base / "pipe", base / "pipe"


def unix_socket(base: Path) -> tuple[Path, Path]:
    with socket.socket(socket.AF_UNIX) as s:
        s.bind(str(base / "sock"))
    return base / "sock", base / "sock"


FAILING = [
    Failing("missing directory", missing_directory, errno.ENOENT, "FileNotFoundError"),
    Failing("directory as target", directory, errno.EISDIR, "IsADirectoryError"),
    Failing("read-only target", read_only_target, errno.EACCES, "PermissionError", unprivileged=True),
    Failing("read-only target through a link", read_only_target_through_a_link, errno.EACCES, "PermissionError",
            unprivileged=True),
    Failing("read-only directory", read_only_directory, errno.EACCES, "PermissionError", unprivileged=True),
    Failing("name too long", name_too_long, errno.ENAMETOOLONG, "OSError"),
    Failing("loop of links", link_loop, errno.ELOOP, "OSError"),
    Failing("fifo", fifo, errno.ENXIO, "OSError"),
    Failing("socket", unix_socket, errno.ENXIO, "OSError"),
]

NOBODY = pwd.getpwnam("nobody")
CHILD_TIMEOUT = 60


def dropping_privileges() -> bool:
    return os.geteuid() == 0


def give_to_caller(path: Path) -> None:
    """Makes path belong to the user the probe runs as."""
    if dropping_privileges():
        os.chown(path, NOBODY.pw_uid, NOBODY.pw_gid)


@pytest.fixture
def shared_dir() -> Iterator[Path]:
    """A directory every user may write (the probe may run as nobody), removed afterwards."""
    base = Path(tempfile.mkdtemp(prefix="orvel-save-"))
    base.chmod(0o777)
    yield base
    for root, dirs, _ in os.walk(base):
        for d in dirs:
            if not (Path(root) / d).is_symlink():
                (Path(root) / d).chmod(0o755)
    shutil.rmtree(base)


def probe(source: Path, target: Path, unprivileged: bool) -> list[object]:
    """save_outcome in a forked child, so that a save that would block (on a pipe) fails the test
    instead of hanging it, and so that the child can drop root's privileges."""
    read_end, write_end = os.pipe()
    pid = os.fork()
    if pid == 0:
        try:
            os.close(read_end)
            if unprivileged and dropping_privileges():
                os.setgroups([])
                os.setgid(NOBODY.pw_gid)
                os.setuid(NOBODY.pw_uid)
            outcome = save_outcome(source, target)
        except BaseException as e:  # reported to the parent, never raised into pytest's copy
            outcome = ["child failed", repr(e)]
        finally:
            os.write(write_end, json.dumps(outcome).encode())
            os._exit(0)
    os.close(write_end)
    try:
        ready, _, _ = select.select([read_end], [], [], CHILD_TIMEOUT)
        if not ready:
            os.kill(pid, signal.SIGKILL)
            pytest.fail(f"the save did not return within {CHILD_TIMEOUT} s")
        data = b""
        while chunk := os.read(read_end, 65536):
            data += chunk
    finally:
        os.close(read_end)
        os.waitpid(pid, 0)
    result: list[object] = json.loads(data)
    return result


@pytest.mark.parametrize("case", FAILING, ids=[c.name for c in FAILING])
def test_failed_saves_say_why(shared_dir: Path, case: Failing) -> None:
    source = shared_dir / "source.orvel"
    ob.build(sample_doc()).write(source)
    source.chmod(0o644)
    target, filename = case.make(shared_dir)
    before = tree(shared_dir)
    message, cause, code, strerror, reported = probe(source, target, case.unprivileged)
    assert (message, cause, code, strerror, reported) == (
        "save failed: cannot write file", case.cause, case.code, os.strerror(case.code), str(filename))
    assert tree(shared_dir) == before  # nothing replaced, created or left behind


def test_the_cause_is_an_oserror_chained_to_the_runtime_error(write_doc: WriteDoc, tmp_path: Path) -> None:
    src, _ = write_doc(sample_doc())
    w = orvelparse.OrvelWriter()
    w.load(str(src))
    with pytest.raises(RuntimeError) as e:
        w.save(tmp_path / "missing" / "out.orvel")
    assert type(e.value) is orvelparse.OrvelError and str(e.value) == "save failed: cannot write file"
    cause = e.value.__cause__
    assert isinstance(cause, FileNotFoundError) and e.value.__suppress_context__
    assert (cause.errno, cause.filename) == (errno.ENOENT, str(tmp_path / "missing"))
    # Failures that are not the system's carry no cause.
    with pytest.raises(RuntimeError) as e:
        orvelparse.OrvelWriter().save(str(tmp_path / "out.orvel"))
    assert str(e.value) == "save failed: not loaded" and e.value.__cause__ is None
