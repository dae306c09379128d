"""The library never loads the tool: importing ``trevix.auth`` and every module of it leaves the
command line, its helpers, the dev server and the demo out of the process."""

from __future__ import annotations

import json
import subprocess
import sys

IMPORT_ALL = """
import importlib, json, pkgutil, sys
import trevix.auth
names = ["trevix.auth"]
for info in pkgutil.walk_packages(trevix.auth.__path__, "trevix.auth."):
    importlib.import_module(info.name)
    names.append(info.name)
print(json.dumps({"imported": names, "loaded": sorted(m for m in sys.modules if m.startswith("trevix"))}))
"""


def test_the_library_imports_no_module_of_the_tool():
    proc = subprocess.run(
        [sys.executable, "-c", IMPORT_ALL], capture_output=True, text=True, timeout=120
    )
    assert proc.returncode == 0, proc.stderr
    result = json.loads(proc.stdout)
    # The walk really reached the modules that once imported the tool's helpers.
    assert {"trevix.auth.store", "trevix.auth.registry", "trevix.auth._home"} <= set(
        result["imported"]
    )
    outside = [m for m in result["loaded"] if m != "trevix" and not m.startswith("trevix.auth")]
    assert outside == []


def test_the_registry_does_without_the_store():
    code = "import sys, trevix.auth.registry; print('trevix.auth.store' in sys.modules)"
    proc = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, timeout=60)
    assert proc.stdout.strip() == "False", proc.stderr
