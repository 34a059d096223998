"""Make docs/cli-progress.svg, the README's picture of an `orvel export` run on a terminal.

Builds a library of builder documents (one of them damaged) in a scratch directory, runs
`python -m orvelcli export` there in a real terminal (tmux, 100x14), captures the screen with its
colours part way through the run, and draws that capture as SVG with rich.

    PYTHONPATH=build-dev python3 docs/make_cli_capture.py [OUT.svg]

Needs tmux, rich and Pillow.
"""

from __future__ import annotations

import io
import os
import shlex
import subprocess
import sys
import tempfile
import time
from pathlib import Path

ROOT = Path(__file__).resolve().parent.parent
sys.path.insert(0, str(ROOT / "tests"))

import orvelbuild as ob  # noqa: E402
import orvelparse  # noqa: E402

COLUMNS, ROWS = 100, 14
DOCUMENTS, DAMAGED = 48, 5
SESSION = "orvel-capture"
COMMAND = "orvel export library/ -o png/ --composite --jobs 2"
# Capture once the bar is this far along.
CAPTURE_AT = 0.45


def library(directory: Path) -> None:
    directory.mkdir()
    distinct = [ob.build(ob.Doc(1000, 750, layers=[ob.Raster(f"layer {k}", ob.painting(1000, 750, seed=10 * d + k))
                                                   for k in range(4)])).data for d in range(4)]
    for i in range(DOCUMENTS):
        data = b"this is not a document" if i == DAMAGED else distinct[i % len(distinct)]
        (directory / f"scene{i:03d}.orvel").write_bytes(data)


def tmux(*args: str) -> str:
    return subprocess.run(["tmux", *args], check=True, capture_output=True, text=True).stdout


def main() -> None:
    out = Path(sys.argv[1]) if len(sys.argv) > 1 else ROOT / "docs" / "cli-progress.svg"
    from rich.console import Console
    from rich.text import Text

    with tempfile.TemporaryDirectory() as tmp:
        library(Path(tmp) / "library")
        path = os.pathsep.join([str(ROOT / "src"), str(Path(orvelparse.__file__).resolve().parent),
                                os.environ.get("PYTHONPATH", "")])
        run = (f"cd {shlex.quote(tmp)} && PS1='$ ' PYTHONPATH={shlex.quote(path)} "
               f"{shlex.quote(sys.executable)} -m orvelcli {COMMAND.split(' ', 1)[1]}; sleep 600")
        tmux("new-session", "-d", "-s", SESSION, "-x", str(COLUMNS), "-y", str(ROWS), run)
        try:
            screen = "(the run ended before the capture)"
            deadline = time.monotonic() + 300
            while time.monotonic() < deadline:
                plain = tmux("capture-pane", "-p", "-t", SESSION)
                done = [w for w in plain.split() if w.endswith(f"/{DOCUMENTS}") and w.split("/")[0].isdigit()]
                if done and int(done[0].split("/")[0]) >= CAPTURE_AT * DOCUMENTS:
                    screen = tmux("capture-pane", "-p", "-e", "-t", SESSION)
                    break
                time.sleep(0.05)
        finally:
            tmux("kill-session", "-t", SESSION)
    lines = [f"$ {COMMAND}", *screen.rstrip("\n").splitlines()]
    console = Console(record=True, width=COLUMNS, force_terminal=True, file=io.StringIO())
    console.print(Text.from_ansi("\n".join(lines).rstrip()))
    console.save_svg(str(out), title=COMMAND.split(" -o")[0])
    print(f"wrote {out}")


if __name__ == "__main__":
    main()
