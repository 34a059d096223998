"""A process killed while it saves over a document leaves the old file or the complete new one."""

import os
import random
import subprocess
import sys
import time
from pathlib import Path

import pytest

import orvelbuild as ob
import orvelparse
from fixture_types import WriteDoc

# The child loads the document once, says so, then saves over the target until it is killed.
SAVE_FOREVER = """
import sys
import orvelparse
w = orvelparse.OrvelWriter()
w.load(sys.argv[1])
w.set_layer_attr(int(sys.argv[3]), name="renamed")
print("ready", flush=True)
while True:
    w.save(sys.argv[2])
"""

KILLS = 40


# Its kill times are spread over a save timed in this process: it must not share the cores.
@pytest.mark.serial
def test_killed_saves_leave_the_old_or_the_complete_new_file(write_doc: WriteDoc, tmp_path: Path) -> None:
    w, h = 600, 500
    doc = ob.Doc(w, h, layers=[ob.Raster("A", ob.painting(w, h, 3)),
                               ob.Raster("B", ob.painting(w, h, 4), mask=ob.Pixels.fill(w, h, (0, 0, 0, 90)))])
    source, built = write_doc(doc, name="source.orvel")
    target = tmp_path / "target.orvel"
    reference = tmp_path / "reference.orvel"
    old = built.data
    writer = orvelparse.OrvelWriter()
    writer.load(str(source))
    layer = built.ids["B"].layer
    writer.set_layer_attr(layer, name="renamed")
    started = time.perf_counter()
    writer.save(str(reference))
    # Kill times spread over about three saves, however fast this machine saves.
    window = 3 * (time.perf_counter() - started) + 0.005
    new = reference.read_bytes()
    assert new != old and orvelparse.validate(str(reference)) == []
    reference.unlink()

    env = dict(os.environ, PYTHONPATH=os.pathsep.join(p for p in sys.path if p))
    rng = random.Random(15)
    outcomes = {"old": 0, "new": 0}
    for _ in range(KILLS):
        target.write_bytes(old)
        os.chmod(target, 0o640)
        child = subprocess.Popen([sys.executable, "-c", SAVE_FOREVER, str(source), str(target), str(layer)],
                                 env=env, stdout=subprocess.PIPE, text=True)
        try:
            assert child.stdout is not None and child.stdout.readline() == "ready\n"
            time.sleep(rng.uniform(0.0, window))
        finally:
            child.kill()
            child.wait()
            if child.stdout is not None:
                child.stdout.close()
        now = target.read_bytes()
        assert now in (old, new), "the target is neither the old file nor the complete new one"
        outcomes["old" if now == old else "new"] += 1
        assert target.stat().st_mode & 0o7777 == 0o640
        leftovers = {p.name for p in tmp_path.iterdir()} - {"source.orvel", "target.orvel"}
        assert all(name.startswith(".orvel-save-") for name in leftovers), leftovers
        for name in leftovers:
            (tmp_path / name).unlink()
    assert outcomes["old"] > 0 and outcomes["new"] > 0, outcomes
    f = orvelparse.OrvelFile()
    target.write_bytes(new)
    assert f.load(str(target)), f.error
    assert [layer.name for layer in f.layers] == ["A", "renamed"]
