"""Where the checkout's parts are, found once from this file: tests/support/ in the checkout."""

from __future__ import annotations

from pathlib import Path

SUPPORT = Path(__file__).resolve().parent
ROOT = SUPPORT.parents[1]  # the repository (or the unpacked sdist)
TWIN_DIR = ROOT / "twin"  # on sys.path through pytest's `pythonpath` setting
