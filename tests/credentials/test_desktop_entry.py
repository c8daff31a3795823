"""The desktop entry hands talvora:// URLs to the executable, query and all, through xdg-open."""

import os
import pathlib
import shutil
import subprocess

DESKTOP_FILE = pathlib.Path(__file__).resolve().parents[2] / "packaging" / "talvora.desktop"


def test_desktop_entry_is_valid():
    result = subprocess.run(["desktop-file-validate", str(DESKTOP_FILE)],
                            capture_output=True, text=True)
    assert result.returncode == 0, result.stdout + result.stderr
    entry = DESKTOP_FILE.read_text()
    assert "MimeType=x-scheme-handler/talvora;" in entry.splitlines()
    assert "Exec=talvora %u" in entry.splitlines()


def test_xdg_open_passes_the_whole_callback_url_to_talvora(tmp_path):
    applications = tmp_path / "data" / "applications"
    applications.mkdir(parents=True)
    shutil.copy(DESKTOP_FILE, applications)
    subprocess.run(["update-desktop-database", str(applications)], check=True)

    # A stand-in executable named like the real one, first on PATH: records its arguments.
    bin_dir = tmp_path / "bin"
    bin_dir.mkdir()
    recorded = tmp_path / "args"
    stub = bin_dir / "talvora"
    stub.write_text(f'#!/bin/sh\nprintf "%s\\n" "$@" > "{recorded}"\n')
    stub.chmod(0o755)

    env = {
        "PATH": f"{bin_dir}:/usr/bin:/bin",
        "HOME": str(tmp_path),
        "XDG_DATA_HOME": str(tmp_path / "data"),
        "XDG_DATA_DIRS": str(tmp_path / "no-system-data"),
        "XDG_CONFIG_HOME": str(tmp_path / "config"),
        # xdg-open only consults scheme handlers when it believes a display exists.
        "DISPLAY": os.environ.get("DISPLAY", ":0"),
    }
    query = subprocess.run(["xdg-mime", "query", "default", "x-scheme-handler/talvora"],
                           env=env, capture_output=True, text=True, check=True)
    assert query.stdout.strip() == "talvora.desktop"

    url = "talvora://auth/callback?access_token=a.b.c&refresh_token=r-1&type=bearer"
    subprocess.run(["xdg-open", url], env=env, check=True, timeout=60)
    assert recorded.read_text().splitlines() == [url]
