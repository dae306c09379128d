"""``python -m trevix``: the same as the ``trevix`` command."""

import sys

from trevix.cli import main

if __name__ == "__main__":
    sys.exit(main())
