"""What a user of a release sees: the package imported is the installed distribution's copy, its
`__version__` is that distribution's version, which is the version pyproject.toml gives and the
latest release of CHANGELOG.md, and the distribution carries its license."""

import re
import tomllib
from importlib import metadata
from pathlib import Path

import kestrelane
import kestrelane.instrumentation.ast as native

ROOT = Path(__file__).resolve().parent.parent
DISTRIBUTION = metadata.distribution("kestrelane")


def test_the_package_imported_is_the_installed_distribution():
    # The tree keeps the package under python/, off sys.path: a test run imports what pip
    # installed, and a copy of the tree that shadowed it would not be among the installed files.
    installed = {Path(DISTRIBUTION.locate_file(f)).resolve() for f in DISTRIBUTION.files or ()}
    for module in (kestrelane, native):
        assert Path(module.__file__).resolve() in installed, module.__file__


def test_version_is_the_distributions_and_the_projects():
    project = tomllib.loads((ROOT / "pyproject.toml").read_text())["project"]
    assert isinstance(kestrelane.__version__, str)
    assert kestrelane.__version__ == DISTRIBUTION.version == project["version"]


def test_latest_changelog_release_is_this_version():
    headings = re.findall(r"^## (.*)$", (ROOT / "CHANGELOG.md").read_text(), re.MULTILINE)
    assert headings[0] == "[Unreleased]"
    releases = [re.fullmatch(r"\[(\d+)\.(\d+)\.(\d+)\] - (\d{4}-\d\d-\d\d)", heading)
                for heading in headings[1:]]
    assert releases and all(releases), headings
    assert ".".join(releases[0].groups()[:3]) == kestrelane.__version__
    # Newest first: versions each once and falling, dates not rising.
    versions = [tuple(map(int, release.groups()[:3])) for release in releases]
    dates = [release[4] for release in releases]
    assert versions == sorted(set(versions), reverse=True) and dates == sorted(dates, reverse=True)


def test_the_distribution_carries_its_license():
    assert DISTRIBUTION.metadata["License-Expression"] == "Apache-2.0"
    assert DISTRIBUTION.metadata.get_all("License-File") == ["LICENSE"]
    shipped = [f for f in DISTRIBUTION.files or () if f.parts[-2:] == ("licenses", "LICENSE")]
    assert len(shipped) == 1
    text = shipped[0].read_text()
    assert text.split()[:4] == ["Apache", "License", "Version", "2.0,"]
    assert text == (ROOT / "LICENSE").read_text()
