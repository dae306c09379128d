"""What the package imports is what pyproject.toml declares: nothing works only because some
other package happened to bring it along."""

from __future__ import annotations

import ast
import re
import sys

from trevix_paths import ROOT

# Imported only on a path that runs under trio, so the caller has it already.
NOT_REQUIRED = {"trio"}
# In the standard library of later versions, imported only there (3.10 takes tomli, declared).
STDLIB_LATER = {"tomllib"}
# Optional features: the module of each may import what its extra declares, and only it.
EXTRA_MODULES = {
    "shared_cache.py": "redis",
    "client.py": "redis",
    "seal.py": "redis",
    "metrics.py": "otel",
}
# Imported under another name than the distribution's.
DISTRIBUTIONS = {"opentelemetry": "opentelemetry-api"}


def imported_top_level_names() -> dict[str, set[str]]:
    """Every absolute import in src/, by top-level name, with the files that make it."""
    found: dict[str, set[str]] = {}
    for path in (ROOT / "src").rglob("*.py"):
        for node in ast.walk(ast.parse(path.read_text(encoding="utf-8"))):
            if isinstance(node, ast.Import):
                names = [alias.name for alias in node.names]
            elif isinstance(node, ast.ImportFrom) and node.level == 0 and node.module:
                names = [node.module]
            else:
                continue
            for name in names:
                found.setdefault(name.split(".")[0], set()).add(path.name)
    return found


def declared(extra: str | None = None) -> set[str]:
    """The names [project] dependencies declare, or those of one extra."""
    if sys.version_info >= (3, 11):
        import tomllib
    else:
        import tomli as tomllib
    project = tomllib.loads((ROOT / "pyproject.toml").read_text(encoding="utf-8"))["project"]
    reqs = project["dependencies"] if extra is None else project["optional-dependencies"][extra]
    return {re.split(r"[ <>=!;\[~]", req, maxsplit=1)[0].lower() for req in reqs}


def test_every_import_of_the_package_is_declared():
    third_party = {
        name: files
        for name, files in imported_top_level_names().items()
        if name not in sys.stdlib_module_names | STDLIB_LATER
        and name != "trevix"
        and name not in NOT_REQUIRED
    }
    assert {"httpx", "anyio", "certifi"} <= set(third_party)  # the scan does see them
    core = declared()
    missing = {
        name: sorted(
            file
            for file in files
            if file not in EXTRA_MODULES
            or DISTRIBUTIONS.get(name, name) not in declared(EXTRA_MODULES[file])
        )
        for name, files in third_party.items()
        if name not in core
    }
    missing = {name: files for name, files in missing.items() if files}
    assert missing == {}, (
        f"imported but not in [project] dependencies or the module's extra: {missing}"
    )
