"""The parts of ``trevix demo`` (trevix/demo.py tells the story): Ctrl-C handling, the worker
processes, the progress line, the property checks and the table.

The numbers below are the demo's, shared by every part.
"""

from __future__ import annotations

REACHABLE = ("mirel", "vantor", "quill")
DOWN = "ledger"
TOKEN_TTL = 3600
ROUNDS = 2  # every thread asks for every reachable system this many times
WAIT = 120.0  # seconds before a stuck barrier or worker counts as a failure
LET_GO = 0.5  # seconds an interrupted demo gives its worker processes and threads to end
WIDTH = 100  # no line the demo prints is wider
