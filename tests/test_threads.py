"""Work spread over threads: the same bytes for every thread count, merged_region as a crop of
merged_image, progress and interruption, and documents shared between Python threads (the
racing and Ctrl-C checks run in a child process under a timeout)."""

import itertools
import os
import random
import signal
import subprocess
import sys
import textwrap
import threading
import time
from collections.abc import Callable, Iterator
from pathlib import Path

import pytest

import orvelbuild as ob
import orvelparse
from fixture_types import OpenDoc, WriteDoc
from test_render_compositor import MODES, plain_render, random_nodes

THREAD_COUNTS = (1, 2, 3, 8)
HERE = Path(__file__).parent


@pytest.fixture(autouse=True)
def restore_threads() -> Iterator[None]:
    before = orvelparse.get_threads()
    yield
    orvelparse.set_threads(before)


def random_doc(seed: int) -> ob.Doc:
    """A random tree (blend modes, clipping, masks, filters, folders) over several tiles and
    block rows, small enough to build in pure Python."""
    rng = random.Random(seed)
    w, h = rng.randint(257, 600), rng.randint(257, 530)
    return ob.Doc(w, h, layers=random_nodes(rng, w, h, 0, itertools.count()))


def under_each_thread_count(read: Callable[[], object]) -> list[object]:
    out: list[object] = []
    for n in THREAD_COUNTS:
        orvelparse.set_threads(n)
        out.append(read())
    return out


@pytest.mark.parametrize("seed", range(4))
def test_results_are_the_same_bytes_for_every_thread_count(open_doc: OpenDoc, seed: int) -> None:
    f, _ = open_doc(random_doc(seed))
    merged = under_each_thread_count(f.merged_image)
    assert all(m == merged[0] for m in merged)
    for i in range(len(f.layers)):
        for mode in ("masked", "image", "mask"):
            images = under_each_thread_count(lambda: f.layer_image(i, mode))
            assert all(m == images[0] for m in images), (i, mode)


@pytest.mark.reference
@pytest.mark.parametrize("seed", range(2))
def test_threaded_composite_matches_the_plain_rendering(open_doc: OpenDoc, seed: int) -> None:
    doc = random_doc(100 + seed)
    f, _ = open_doc(doc)
    orvelparse.set_threads(3)
    got = f.merged_image()
    want = plain_render(doc)
    expected = bytearray()
    for r, g, b, a in want:
        expected += bytes((b, g, r, a))
    assert got == bytes(expected)


@pytest.mark.reference
@pytest.mark.parametrize("seed", range(2))
def test_opaque_layers_hide_what_lies_under_them(open_doc: OpenDoc, seed: int) -> None:
    """An opaque layer over whole tiles, with random trees under it (never read there) and over
    it (clipped to it, filtering it, blending onto it); the same layer hidden, or with a
    transparent pixel, where the layers under it do show; and one opaque only in patches, with
    nearly opaque pixels beside them, which hides the layers under it pixel by pixel."""
    rng = random.Random(300 + seed)
    w, h = 600, 300
    counter = itertools.count()
    under = random_nodes(rng, w, h, 0, counter)
    over = random_nodes(rng, w, h, 0, counter)
    paint = ob.Pixels.from_fn(400, h, lambda x, y: (x % 256, y % 256, 7, 0 if (x, y) == (399, 299) else 255))
    patches = ob.Pixels.from_fn(400, h, lambda x, y: (x % 256, y % 256, 9, (255, 255, 254, 128, 0)[(x // 7 + y // 5) % 5]))
    for visible, pixels in ((True, paint), (False, paint), (True, patches)):
        cover = ob.Raster("cover", pixels, x=rng.randint(-3, 0), visible=visible)
        doc = ob.Doc(w, h, layers=[*under, cover, *over])
        f, _ = open_doc(doc)
        expected = bytearray()
        for r, g, b, a in plain_render(doc):
            expected += bytes((b, g, r, a))
        for n in (1, 3):
            orvelparse.set_threads(n)
            assert f.merged_image() == bytes(expected), (visible, pixels is paint, n)


def crop(bgra: bytes, width: int, height: int, x: int, y: int, w: int, h: int) -> bytes:
    """The rectangle of a width x height BGRA image, transparent outside it."""
    out = bytearray(w * h * 4)
    for row in range(h):
        cy = y + row
        if not 0 <= cy < height:
            continue
        x0, x1 = max(x, 0), min(x + w, width)
        if x0 >= x1:
            continue
        out[(row * w + x0 - x) * 4:(row * w + x1 - x) * 4] = bgra[(cy * width + x0) * 4:(cy * width + x1) * 4]
    return bytes(out)


@pytest.mark.parametrize("seed", range(3))
def test_merged_region_is_the_crop_of_merged_image(open_doc: OpenDoc, seed: int) -> None:
    f, _ = open_doc(random_doc(200 + seed))
    W, H = f.width, f.height
    whole = f.merged_image()
    rng = random.Random(seed)
    rects = [(0, 0, W, H), (-5, -7, W + 10, H + 14), (W - 3, H - 2, 40, 30), (-50, 10, 20, 20),
             (W, 0, 5, 5), (0, H, 5, 5), (255, 255, 2, 2), (3, 4, 0, 9), (3, 4, 9, -1)]
    rects += [(rng.randint(-40, W), rng.randint(-40, H), rng.randint(1, 300), rng.randint(1, 300)) for _ in range(8)]
    for n in (1, 2):
        orvelparse.set_threads(n)
        for x, y, w, h in rects:
            got = f.merged_region(x, y, w, h)
            if w <= 0 or h <= 0:
                assert got == b""
            else:
                assert got == crop(whole, W, H, x, y, w, h), (x, y, w, h)


def sparse_doc(seed: int) -> ob.Doc:
    """Layers whose stored blocks are partly empty (every pixel of some 256x256 cells
    transparent), at offsets off the tile grid, in every mode (the premultiplied ones clear what
    lies under their transparent pixels), clipped, masked and in folders: a composite skips the
    empty cells and must still match the plain rendering."""
    rng = random.Random(seed)
    w, h = rng.randint(520, 700), rng.randint(520, 600)

    def raster(name: str, **kw: object) -> ob.Raster:
        pw, ph = rng.randint(300, w), rng.randint(300, h)
        empty = {(cx, cy) for cx in range(3) for cy in range(3) if rng.random() < 0.5}

        def px(x: int, y: int) -> tuple[int, int, int, int]:
            if (x // 256, y // 256) in empty:
                return (0, 0, 0, 0)
            return (rng.randrange(256), rng.randrange(256), rng.randrange(256),
                    rng.choice((0, 255, 255, 128, rng.randrange(256))))
        return ob.Raster(name, ob.Pixels.from_fn(pw, ph, px), x=rng.randint(-40, w - 200),
                         y=rng.randint(-40, h - 200), composite=rng.choice(MODES), **kw)  # type: ignore[arg-type]

    mask = ob.Pixels.from_fn(w, h, lambda x, y: (0, 0, 0, 0) if x < w // 2 else (0, 0, 0, 255))
    return ob.Doc(w, h, layers=[
        raster("bottom"), raster("clipped", clip=1), raster("masked", mask=mask),
        ob.Folder("isolated", [raster("in 1"), raster("in 2", clip=1)], composite=0),
        ob.Folder("through", [raster("in 3"), raster("in 4")], composite=30),
        raster("glow", clip=1), raster("top"),
    ])


@pytest.mark.reference
@pytest.mark.parametrize("seed", range(2))
def test_layers_with_empty_blocks_match_the_plain_rendering(open_doc: OpenDoc, seed: int) -> None:
    doc = sparse_doc(400 + seed)
    f, _ = open_doc(doc)
    expected = bytearray()
    for r, g, b, a in plain_render(doc):
        expected += bytes((b, g, r, a))
    W, H = f.width, f.height
    for n in (1, 3):
        orvelparse.set_threads(n)
        assert f.merged_image() == bytes(expected), n
        for x, y, w, h in [(250, 250, 300, 40), (0, 0, 256, 256), (256, 256, 256, 256), (-20, 300, W + 40, 10)]:
            assert f.merged_region(x, y, w, h) == crop(bytes(expected), W, H, x, y, w, h), (n, x, y, w, h)


def test_merged_region_of_an_empty_document(open_doc: OpenDoc) -> None:
    f, _ = open_doc(ob.Doc(4, 3, layers=[]))
    assert f.merged_region(-1, -1, 3, 2) == bytes(24)


def test_set_pixels_and_add_layer_save_the_same_bytes_for_every_thread_count(
        write_doc: WriteDoc, tmp_path: Path) -> None:
    W, H = 700, 530
    src, built = write_doc(ob.Doc(W, H, layers=[ob.Raster("Ink", ob.painting(W, H, 1))]))
    art = ob.painting(W, H, 5, coverage=0.6).to_bgra()
    saved = []
    for n in THREAD_COUNTS:
        orvelparse.set_threads(n)
        w = orvelparse.OrvelWriter()
        w.load(str(src))
        w.set_external_id_seed(7)
        assert w.set_pixels(built.ids["Ink"].layer, art, W, H) is True
        w.add_layer(built.ids["Ink"].layer, "copy", bytearray(art), W, H)
        out = tmp_path / f"out{n}.orvel"
        w.save(str(out))
        saved.append(out.read_bytes())
    assert all(s == saved[0] for s in saved)


def test_thread_setting() -> None:
    assert orvelparse.get_threads() >= 1
    orvelparse.set_threads(3)
    assert orvelparse.get_threads() == 3
    for bad in (0, -1, 1025):
        with pytest.raises(ValueError, match="threads must be between 1 and 1024"):
            orvelparse.set_threads(bad)
    assert orvelparse.get_threads() == 3


def test_default_is_the_cpus_this_process_may_use() -> None:
    code = "import orvelparse, os; print(orvelparse.get_threads(), len(os.sched_getaffinity(0)))"
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(sys.path))
    out = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, env=env, timeout=60, check=True)
    got, cpus = out.stdout.split()
    assert got == cpus


def big_doc(width: int = 1500, height: int = 1100, layers: int = 4) -> ob.Doc:
    return ob.Doc(width, height, layers=[
        ob.Raster(f"l{i}", ob.painting(width, height, 40 + i, coverage=0.5), composite=(0, 2, 9)[i % 3])
        for i in range(layers)])


def test_progress_is_reported_and_its_exception_stops_the_call(open_doc: OpenDoc) -> None:
    f, _ = open_doc(big_doc())
    orvelparse.set_threads(1)
    want = f.merged_image()
    calls: list[tuple[int, int]] = []

    def slow(done: int, total: int) -> None:
        calls.append((done, total))
        time.sleep(0.06)  # every call outlasts the interval: the render goes on meanwhile

    assert f.merged_image(progress=slow) == want
    assert calls and all(0 <= d <= t and t == calls[0][1] for d, t in calls)

    class Stop(Exception):
        pass

    def stop(done: int, total: int) -> None:
        raise Stop

    calls_to_stop: list[Callable[[], bytes]] = [
        lambda: f.merged_image(progress=stop), lambda: f.merged_region(0, 0, 1500, 1100, progress=stop),
        lambda: f.layer_image(0, progress=stop)]
    for call in calls_to_stop:
        started = time.monotonic()
        with pytest.raises(Stop):
            call()
        assert time.monotonic() - started < 5
    # The document is still usable, and the stopped calls left nothing behind.
    assert f.merged_image() == want


def test_progress_calling_back_into_its_own_document_is_refused(open_doc: OpenDoc) -> None:
    f, _ = open_doc(big_doc())
    orvelparse.set_threads(1)

    def reenter(done: int, total: int) -> None:
        f.width

    with pytest.raises(RuntimeError, match="document is in use by a call on this thread"):
        f.merged_image(progress=reenter)
    assert f.width == 1500


def run_child(code: str, timeout: float) -> "subprocess.CompletedProcess[str]":
    env = dict(os.environ, PYTHONPATH=os.pathsep.join([str(HERE)] + sys.path))
    return subprocess.run([sys.executable, "-c", textwrap.dedent(code)], capture_output=True, text=True, env=env,
                          timeout=timeout)


@pytest.mark.serial
def test_ctrl_c_stops_a_long_composite_at_once(write_doc: WriteDoc) -> None:
    path, _ = write_doc(big_doc(2600, 2000, 8))
    code = f"""
        import sys, time, orvelparse
        f = orvelparse.OrvelFile()
        assert f.load({str(path)!r})
        orvelparse.set_threads(1)
        t = time.monotonic(); f.merged_image(); full = time.monotonic() - t
        print("ready", full, flush=True)
        try:
            while True:
                f.merged_image()
        except KeyboardInterrupt:
            print("interrupted", time.monotonic(), flush=True)
        print(len(f.merged_region(0, 0, 10, 10)), flush=True)
    """
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(sys.path))
    child = subprocess.Popen([sys.executable, "-c", textwrap.dedent(code)], stdout=subprocess.PIPE, text=True, env=env)
    # A child that never stops must fail the test, not hang the run: killed, it ends its output.
    watchdog = threading.Timer(120, child.kill)
    watchdog.start()
    try:
        assert child.stdout is not None
        ready = child.stdout.readline().split()
        assert ready[0] == "ready"
        time.sleep(min(0.5 * float(ready[1]), 1.0))  # in the middle of a composite
        sent = time.monotonic()
        child.send_signal(signal.SIGINT)
        interrupted = child.stdout.readline().split()
        assert interrupted[0] == "interrupted"
        assert float(interrupted[1]) - sent < 0.25
        assert child.stdout.readline().strip() == "400"
        assert child.wait(timeout=60) == 0
    finally:
        watchdog.cancel()
        child.kill()
        child.wait()


def test_threads_racing_on_shared_and_separate_documents(write_doc: WriteDoc, tmp_path: Path) -> None:
    a, _ = write_doc(big_doc(700, 600, 3))
    b, built = write_doc(big_doc(600, 500, 2))
    code = f"""
        import threading, orvelparse
        paths = [{str(a)!r}, {str(b)!r}]
        shared = orvelparse.OrvelFile(); assert shared.load(paths[0])
        want = {{p: None for p in paths}}
        for p in paths:
            f = orvelparse.OrvelFile(); assert f.load(p)
            want[p] = (f.merged_image(), f.layer_image(0), f.merged_region(100, 50, 300, 200))
        errors = []

        def use(f, p):
            got = (f.merged_image(), f.layer_image(0), f.merged_region(100, 50, 300, 200))
            if got != want[p]:
                errors.append(p)

        def on_shared(i):
            try:
                for k in range(4):
                    orvelparse.set_threads(1 + (i + k) % 3)
                    if k == 2 and i == 0:
                        assert shared.load(paths[0])  # a reload while others read
                    use(shared, paths[0])
                    [(l.name, l.width) for l in shared.layers]
            except Exception as e:
                errors.append(repr(e))

        def on_own(i):
            try:
                f = orvelparse.OrvelFile(); assert f.load(paths[i % 2])
                for k in range(3):
                    use(f, paths[i % 2])
                w = orvelparse.OrvelWriter(); w.load(paths[1])
                w.set_pixels({built.ids["l0"].layer}, bytearray(600 * 500 * 4), 600, 500)
                w.save({str(tmp_path)!r} + f"/w{{i}}.orvel")
            except Exception as e:
                errors.append(repr(e))

        threads = [threading.Thread(target=on_shared, args=(i,)) for i in range(4)]
        threads += [threading.Thread(target=on_own, args=(i,)) for i in range(4)]
        for t in threads: t.start()
        for t in threads: t.join()
        print("errors", errors)
        assert not errors
    """
    result = run_child(code, timeout=300)
    assert result.returncode == 0, result.stdout + result.stderr
    saved = {(tmp_path / f"w{i}.orvel").read_bytes() for i in range(4)}
    assert len(saved) == 1


def test_another_python_thread_runs_while_a_document_works(open_doc: OpenDoc) -> None:
    f, _ = open_doc(big_doc())
    orvelparse.set_threads(1)
    ticks = 0
    stop = threading.Event()

    def count() -> None:
        nonlocal ticks
        while not stop.is_set():
            ticks += 1
            time.sleep(0.001)

    t = threading.Thread(target=count)
    t.start()
    try:
        before = ticks
        f.merged_image()
        during = ticks - before
    finally:
        stop.set()
        t.join()
    assert during > 0


def test_close_while_other_threads_read_waits_for_them(write_doc: WriteDoc) -> None:
    # close() takes the document's lock: a read under way finishes with the right bytes, a later
    # one raises "document is closed" (or, past a reload, reads again); nothing crashes.
    path, _ = write_doc(big_doc(900, 700, 3))
    code = f"""
        import threading, orvelparse
        f = orvelparse.OrvelFile(); assert f.load({str(path)!r})
        want = (f.merged_image(), f.layer_region(0, 0, 0, 500, 400))
        errors, closed = [], []
        start = threading.Barrier(5)

        def read():
            start.wait()
            for _ in range(6):
                try:
                    got = (f.merged_image(), f.layer_region(0, 0, 0, 500, 400))
                    if got != want:
                        errors.append("other bytes")
                except RuntimeError as e:
                    if str(e) != "document is closed" and "failed" not in str(e):
                        errors.append(repr(e))
                    closed.append(1)
                except IndexError:
                    closed.append(1)  # the layer list went with the document

        def close():
            start.wait()
            f.close()

        threads = [threading.Thread(target=read) for _ in range(4)] + [threading.Thread(target=close)]
        for t in threads: t.start()
        for t in threads: t.join()
        print("errors", errors, "closed", len(closed))
        assert not errors and f.closed
        try:
            f.merged_image()
            raise SystemExit("a read after close() worked")
        except orvelparse.OrvelError as e:
            assert str(e) == "document is closed", e
    """
    result = run_child(code, timeout=300)
    assert result.returncode == 0, result.stdout + result.stderr


def test_save_reports_its_bytes_and_a_stop_leaves_the_target_as_it_was(write_doc: WriteDoc, tmp_path: Path) -> None:
    path, _ = write_doc(big_doc())
    w = orvelparse.OrvelWriter()
    w.load(str(path))
    calls: list[tuple[int, int]] = []
    out = tmp_path / "out.orvel"
    n = w.save(str(out), progress=lambda done, total: calls.append((done, total)))
    assert calls and calls[0] == (0, n) and all(0 <= d <= t == n for d, t in calls)

    class Stop(Exception):
        pass

    def stop(done: int, total: int) -> None:
        raise Stop

    before = out.read_bytes()
    out.write_bytes(b"the artist's file")
    with pytest.raises(Stop):
        w.save(str(out), progress=stop)
    assert out.read_bytes() == b"the artist's file"
    assert sorted(p.name for p in tmp_path.iterdir()) == sorted([path.name, "out.orvel"])  # no temporary left
    assert w.save(str(out)) == n and out.read_bytes() == before  # the writer is still usable
