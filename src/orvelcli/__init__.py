"""orvel: the command line for whole libraries of .orvel documents.

Subcommands info, export, thumbnail, validate, check and edit, each over many documents at once:
in parallel processes on this machine (--jobs) or on a Dask cluster (--dask), with a progress
bar on a terminal, one report per document and a summary. Built on the public API of the
`orvelparse` module only. Run it as `orvel` or `python -m orvelcli`.
"""

from .main import main

__all__ = ["main"]
