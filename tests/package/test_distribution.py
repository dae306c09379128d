"""What the installed distribution says of itself agrees with the package: one version, and
the license of the checkout in its .dist-info."""

from __future__ import annotations

import importlib.metadata

import trevix
from trevix_paths import ROOT

DIST = "trevix-auth"


def test_the_installed_version_is_the_package_version():
    assert importlib.metadata.version(DIST) == trevix.__version__


def test_the_distribution_carries_the_license():
    dist = importlib.metadata.distribution(DIST)
    licenses = [f for f in dist.files or () if f.name == "LICENSE" and ".dist-info" in str(f)]
    assert len(licenses) == 1, dist.files
    assert licenses[0].read_text(encoding="utf-8") == (ROOT / "LICENSE").read_text(encoding="utf-8")
    assert dist.metadata["License"] == "MIT"
