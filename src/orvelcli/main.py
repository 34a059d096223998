"""The `orvel` command: argument parsing, and one run of a subcommand over its documents."""

from __future__ import annotations

import argparse
import os
import signal
import sys
from collections.abc import Sequence
from pathlib import Path

from .cluster import ClusterError, run_on_dask
from .documents import Document, find_documents
from .edit import EditJob
from .export import ExportJob
from .info import InfoJob
from .pictures import require_pillow
from .report import Reporter
from .runner import StopRequest, run_local
from .soundness import CheckJob, ValidateJob
from .task import Job, Task
from .thumbnail import ThumbnailJob

DESCRIPTION = """\
Work on whole libraries of .orvel documents: describe, export, make thumbnails, validate, check
and edit them, in parallel processes on this machine or on a Dask cluster.

Each DOC is a document or a directory searched for *.orvel files (--recursive: also below it).
A document that fails is reported with its reason and the run goes on. Exit status: 0 when every
document was done (or was up to date), 1 when any failed (the summary says how many), 2 for a
usage error; after Ctrl-C, the documents in progress are finished and the command ends as
interrupted by SIGINT (status 130 in a shell). A second Ctrl-C stops at once.
"""

EPILOG = """\
examples:
  orvel info painting.orvel
  orvel export library/ -r -o png/ --composite --resume
  orvel thumbnail library/ -r -o thumbs/ --size 256
  orvel check library/ -r --jobs 8
  orvel edit in.orvel out.orvel --hide Sketch --opacity Shadow=50
  orvel export library/ -r -o /shared/png --dask tcp://scheduler:8786
"""

# Exit statuses; INTERRUPTED only where a process cannot end by SIGINT itself.
OK, FAILED, USAGE, INTERRUPTED = 0, 1, 2, 128 + signal.SIGINT


def default_jobs() -> int:
    """The CPUs this process may run on (fewer than the machine's under a CPU affinity mask)."""
    try:
        return len(os.sched_getaffinity(0))
    except AttributeError:
        return os.cpu_count() or 1


def positive(text: str) -> int:
    try:
        value = int(text)
    except ValueError:
        value = 0
    if value < 1:
        raise argparse.ArgumentTypeError(f"expected a whole number of at least 1, got {text!r}")
    return value


def region(text: str) -> tuple[int, int, int, int]:
    try:
        x, y, w, h = (int(v) for v in text.split(","))
    except ValueError:
        raise argparse.ArgumentTypeError(f"expected X,Y,W,H (four whole numbers), got {text!r}") from None
    if w < 1 or h < 1:
        raise argparse.ArgumentTypeError(f"the region's width and height must be at least 1, got {text!r}")
    return x, y, w, h


def pair(text: str) -> tuple[str, str]:
    """LAYER=VALUE split at the last '=' (a layer name may hold one)."""
    key, sep, value = text.rpartition("=")
    if not sep or not key:
        raise argparse.ArgumentTypeError(f"expected LAYER=VALUE, got {text!r}")
    return key, value


def rename_pair(text: str) -> tuple[str, str]:
    """OLD=NEW split at the first '=' (the new name may hold one)."""
    key, sep, value = text.partition("=")
    if not sep or not key or not value:
        raise argparse.ArgumentTypeError(f"expected OLD=NEW, got {text!r}")
    return key, value


def opacity_pair(text: str) -> tuple[str, float]:
    key, value = pair(text)
    try:
        percent = float(value)
    except ValueError:
        percent = -1.0
    if not 0.0 <= percent <= 100.0:
        raise argparse.ArgumentTypeError(f"expected LAYER=PERCENT with 0 to 100, got {text!r}")
    return key, percent


def png_pair(text: str) -> tuple[str, Path]:
    key, value = pair(text)
    return key, Path(os.path.abspath(value))


def add_run_options(p: argparse.ArgumentParser, *, writes: bool) -> None:
    p.add_argument("-r", "--recursive", action="store_true", help="search directories below the ones given too")
    p.add_argument("-j", "--jobs", type=positive, default=default_jobs(),
                   help="documents worked on at once, each in a process of its own (default: the CPUs "
                        "this process may use, %(default)s here)")
    p.add_argument("--dask", metavar="ADDRESS",
                   help="run on the Dask cluster whose scheduler is at ADDRESS (tcp://host:8786), one task "
                        "per document; workers need orvelparse and the same paths (shared storage)")
    p.add_argument("-q", "--quiet", action="store_true",
                   help="no progress bar, no summary, no line per document done; failures are still reported")
    if writes:
        p.add_argument("--resume", action="store_true",
                       help="skip documents whose outputs all exist and are newer than the document")


def add_documents_and_output(p: argparse.ArgumentParser) -> None:
    p.add_argument("documents", nargs="+", metavar="DOC", help="a .orvel file, or a directory of them")
    p.add_argument("-o", "--output", required=True, type=Path, metavar="OUTDIR",
                   help="directory for the outputs (created when missing)")
    p.add_argument("--format", choices=("png", "webp"), default="png", help="picture format (default png; "
                   "webp is lossless)")


def parser() -> argparse.ArgumentParser:
    top = argparse.ArgumentParser(prog="orvel", description=DESCRIPTION, epilog=EPILOG,
                                  formatter_class=argparse.RawDescriptionHelpFormatter)
    sub = top.add_subparsers(dest="command", required=True, metavar="COMMAND")

    p = sub.add_parser("info", help="size, resolution and the layer tree of each document",
                       description="Size, resolution, layer count and the layer tree of each document, the "
                                   "top of the stack first. Only metadata is read.")
    p.add_argument("documents", nargs="+", metavar="DOC", help="a .orvel file, or a directory of them")
    p.add_argument("--json", action="store_true",
                   help="one JSON object per document and line: width, height, resolution, layer_count, "
                        "preview, roots, and layers (flat, bottom to top, with each layer's attributes and path)")
    p.add_argument("--ids", action="store_true", help="also print each layer's main id")
    add_run_options(p, writes=False)

    p = sub.add_parser("export", help="layers and composite as PNG or WebP files, a folder per document",
                       description="Writes OUTDIR/<document>/composite.png and one file per layer with pixels, "
                                   "named by its path in the tree (Folder/Layer.png; a second layer of the same "
                                   "path gets -2). Without --layers or --composite, both are written.")
    add_documents_and_output(p)
    p.add_argument("--layers", action="store_true", help="write every layer with pixels")
    p.add_argument("--composite", action="store_true", help="write the composite of the visible layers")
    p.add_argument("--region", type=region, metavar="X,Y,W,H",
                   help="write only this rectangle of the canvas (for each layer too); write --region=X,Y,W,H "
                        "when X is negative")
    p.add_argument("--mode", choices=("masked", "image", "mask"), default="masked",
                   help="layer pixels with the layer mask applied (default), without it, or the mask as grey "
                        "(only layers with a mask)")
    add_run_options(p, writes=True)

    p = sub.add_parser("thumbnail", help="each composite scaled down, one file per document",
                       description="Writes OUTDIR/<document>.png: the composite, its longer side scaled down to "
                                   "--size pixels with Pillow's Lanczos filter (never enlarged).")
    add_documents_and_output(p)
    p.add_argument("--size", type=positive, default=256, help="longest side in pixels (default 256)")
    add_run_options(p, writes=True)

    for name, text in (("validate", "every broken reference between records and chunks (orvelparse.validate)"),
                       ("check", "every pixel block decoded and checked (OrvelFile.check)")):
        p = sub.add_parser(name, help=f"is each document sound? {text}",
                           description=f"A report per document: {text}. Exit status 0 only when all are sound.")
        p.add_argument("documents", nargs="+", metavar="DOC", help="a .orvel file, or a directory of them")
        add_run_options(p, writes=False)

    p = sub.add_parser("edit", help="rename, hide, show, fade and replace layers; refresh the preview",
                       description="Edits IN and writes OUT, refreshes the stored preview, then validates OUT. "
                                   "IN may be a directory: each of its documents is edited into OUT (a "
                                   "directory) at the same relative path. Layers are named by name or index; "
                                   "the edits run in the order renames, hide, show, opacity, replace.")
    p.add_argument("input", metavar="IN", help="a .orvel file, or a directory of them")
    p.add_argument("output", metavar="OUT", type=Path,
                   help="the edited document (may be IN), or a directory for them")
    p.add_argument("--rename", type=rename_pair, action="append", default=[], metavar="OLD=NEW")
    p.add_argument("--hide", action="append", default=[], metavar="LAYER")
    p.add_argument("--show", action="append", default=[], metavar="LAYER")
    p.add_argument("--opacity", type=opacity_pair, action="append", default=[], metavar="LAYER=PERCENT",
                   help="0 to 100; stored on the document's 0..256 scale")
    p.add_argument("--replace", type=png_pair, action="append", default=[], metavar="LAYER=PNG",
                   help="replace the layer's full-size pixels with a PNG of the same size")
    p.add_argument("--no-preview", action="store_true", help="leave the stored preview as it is")
    add_run_options(p, writes=True)
    return top


def absolute(path: Path) -> Path:
    return Path(os.path.abspath(path))


def make_job(args: argparse.Namespace) -> tuple[Job, list[Document]]:
    """The job of the subcommand and the documents it runs on."""
    if args.command == "edit":
        into_directory = Path(args.input).is_dir() or args.output.is_dir()
        documents = find_documents([args.input], args.recursive)
        edit = EditJob(absolute(args.output), into_directory, tuple(args.rename), tuple(args.hide),
                       tuple(args.show), tuple(args.opacity), tuple(args.replace), not args.no_preview,
                       args.resume)
        return edit, documents
    documents = find_documents(args.documents, args.recursive)
    job: Job
    if args.command == "info":
        job = InfoJob(args.json, args.ids)
    elif args.command == "export":
        both = not args.layers and not args.composite
        job = ExportJob(absolute(args.output), args.layers or both, args.composite or both, args.region,
                        args.format, args.mode, args.resume)
    elif args.command == "thumbnail":
        job = ThumbnailJob(absolute(args.output), args.size, args.format, args.resume)
    elif args.command == "validate":
        job = ValidateJob()
    else:
        job = CheckJob()
    return job, documents


def needs_pillow(args: argparse.Namespace) -> bool:
    return args.command in ("export", "thumbnail") or (args.command == "edit" and bool(args.replace))


def die_by_sigint() -> int:
    """Ends the process as interrupted by SIGINT, so that a shell or a make sees an interrupt;
    returns the status a shell would report, should the signal not end it."""
    sys.stdout.flush()
    sys.stderr.flush()
    signal.signal(signal.SIGINT, signal.SIG_DFL)
    os.kill(os.getpid(), signal.SIGINT)
    return INTERRUPTED


def main(argv: Sequence[str] | None = None) -> int:
    try:
        return run(argv)
    except KeyboardInterrupt:  # before the run began, or after it ended
        return die_by_sigint()


def run(argv: Sequence[str] | None) -> int:
    args = parser().parse_args(argv)
    command = args.command
    if args.command == "edit" and Path(args.input).is_dir() and args.output.exists() and not args.output.is_dir():
        print(f"orvel edit: {args.output} is not a directory (IN is one)", file=sys.stderr)
        return USAGE
    job, documents = make_job(args)
    # A bar for a run of more than one document, on a terminal.
    bar = not args.quiet and sys.stderr.isatty() and len(documents) > 1
    try:
        if needs_pillow(args) and not args.dask:
            require_pillow()
        reporter = Reporter(command, job.verb, len(documents), bar=bar, quiet=args.quiet,
                            log_lines=command in ("export", "thumbnail", "edit"))
    except ImportError as e:
        print(f"orvel {command}: {e}", file=sys.stderr)
        return USAGE
    if not documents:
        reporter.note("no documents found")
        return FAILED
    tasks = [Task(i, document, job) for i, document in enumerate(documents)]
    abandoned = False
    with StopRequest() as stop:
        try:
            with reporter:
                if args.dask:
                    run_on_dask(args.dask, tasks, reporter, stop)
                else:
                    run_local(tasks, args.jobs, reporter, stop)
        except KeyboardInterrupt:
            abandoned = True
        except BrokenPipeError:
            # Whoever read the reports has gone (`orvel info ... | head`): stop without a traceback,
            # and without one more write to the closed pipe when Python flushes at exit.
            os.dup2(os.open(os.devnull, os.O_WRONLY), sys.stdout.fileno())
            return FAILED
        except ImportError as e:
            reporter.note(str(e))
            return USAGE
        except ClusterError as e:
            reporter.note(str(e))
            return FAILED
    stopped = stop.requested or abandoned
    if not args.quiet or reporter.counts["failed"] or stopped:
        for line in reporter.summary(stopped, resumable=hasattr(args, "resume")):
            print(line, file=sys.stderr)
    if stopped:
        return die_by_sigint()
    return FAILED if reporter.counts["failed"] else OK
