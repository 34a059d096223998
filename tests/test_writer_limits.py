"""Values longer than the database takes are refused, not stored as NULL: the call fails
with the database's message and the document stays as it was. The name of 512 MiB and one
byte is built in a child process, so its memory goes with it. (A canvas preview past the
limit needs a PNG of over 512 MiB; the C++ suite tests that path with a lowered limit.)"""

import json
import os
import subprocess
import sys
from pathlib import Path

import orvelbuild as ob
import orvelparse
from fixture_types import WriteDoc
from orvelbuild.saved import Saved

LIMIT = 512 * 2**20  # the longest string or blob the writer's database takes

CHILD = """
import json, sys
import orvelparse
source, before, after, layer, length = sys.argv[1], sys.argv[2], sys.argv[3], int(sys.argv[4]), int(sys.argv[5])
w = orvelparse.OrvelWriter()
w.load(source)
w.save(before)
name = "x" * length
outcomes = []
for call in (lambda: w.set_layer_attr(layer, name=name, opacity=7), lambda: w.add_layer(layer, name)):
    try:
        outcomes.append(repr(call()))
    except RuntimeError as e:
        outcomes.append("RuntimeError: " + str(e))
del name
w.save(after)
print(json.dumps(outcomes))
"""


def test_a_name_past_the_limit_fails_and_changes_nothing(write_doc: WriteDoc, tmp_path: Path) -> None:
    source, built = write_doc(ob.Doc(64, 64, layers=[ob.Raster("A", ob.Pixels.fill(64, 64, (1, 2, 3, 255)),
                                                               thumbnail=True)]))
    before, after = tmp_path / "before.orvel", tmp_path / "after.orvel"
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(p for p in sys.path if p))
    child = subprocess.run([sys.executable, "-c", CHILD, str(source), str(before), str(after),
                            str(built.ids["A"].layer), str(LIMIT + 1)],
                           env=env, capture_output=True, text=True, timeout=300)
    assert child.returncode == 0, child.stderr
    assert json.loads(child.stdout) == ["RuntimeError: string or blob too big"] * 2
    with Saved(before) as b, Saved(after) as a:
        assert a.dump() == b.dump()
    assert orvelparse.validate(str(after)) == []
