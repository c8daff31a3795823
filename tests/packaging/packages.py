"""Makes the packages of this build tree with CPack into a folder of the test's own."""

import os
import pathlib
import subprocess

BUILD_DIR = pathlib.Path(os.environ["TALVORA_BUILD_DIR"])
SOURCE_DIR = pathlib.Path(os.environ["TALVORA_SOURCE_DIR"])
VERSION = os.environ["TALVORA_VERSION"]
APP_ID = os.environ["TALVORA_APP_ID"]


def make_package(generator: str, out: pathlib.Path) -> pathlib.Path:
    out.mkdir(parents=True, exist_ok=True)
    result = subprocess.run(
        ["cpack", "-G", generator, "--config", str(BUILD_DIR / "CPackConfig.cmake"), "-B", str(out)],
        capture_output=True, text=True, timeout=600)
    assert result.returncode == 0, result.stdout + result.stderr
    suffix = {"TGZ": ".tar.gz", "DEB": ".deb"}[generator]
    made = [p for p in out.iterdir() if p.name.endswith(suffix)]
    assert len(made) == 1, made
    return made[0]
