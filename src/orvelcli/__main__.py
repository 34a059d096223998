"""`python -m orvelcli`: the same as the `orvel` command."""

import sys

from .main import main

if __name__ == "__main__":
    sys.exit(main())
