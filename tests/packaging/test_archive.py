"""The per-user archive: relocatable, installed by its install.sh into a folder whose name has a
space, registered as the talvora:// handler, and laid out the way the updater expects."""

import ctypes
import os
import pathlib
import subprocess
import tarfile

from packages import APP_ID, VERSION, make_package

TOP = f"talvora-{VERSION}-linux-x86_64"


def test_archive_installs_for_the_user_and_runs_from_a_folder_with_a_space(tmp_path):
    archive = make_package("TGZ", tmp_path / "out")
    assert archive.name == f"{TOP}.tar.gz"
    with tarfile.open(archive) as tar:
        names = set(tar.getnames())
    for expected in ("bin/talvora", "lib/talvora/binaries/libTalvora.so",
                     "lib/talvora/web-extensions/libtalvora-page-events.so", "install.sh",
                     "share/applications/talvora.desktop",
                     f"share/metainfo/{APP_ID}.metainfo.xml",
                     "share/icons/hicolor/32x32/apps/talvora.png",
                     "share/icons/hicolor/128x128/apps/talvora.png",
                     "share/icons/hicolor/256x256/apps/talvora.png",
                     "share/icons/hicolor/scalable/apps/talvora.svg"):
        assert f"{TOP}/{expected}" in names, expected

    downloads = tmp_path / "Down loads"
    downloads.mkdir()
    subprocess.run(["tar", "-C", str(downloads), "-xzf", str(archive)], check=True)
    home = tmp_path / "home of user"
    data = home / "my data"
    env = {
        "PATH": "/usr/bin:/bin",
        "HOME": str(home),
        "XDG_DATA_HOME": str(data),
        "XDG_DATA_DIRS": str(tmp_path / "no-system-data"),
        "XDG_CONFIG_HOME": str(home / "config"),
    }
    installed = subprocess.run([str(downloads / TOP / "install.sh")], env=env,
                               capture_output=True, text=True, timeout=120)
    assert installed.returncode == 0, installed.stdout + installed.stderr

    root = data / "talvora-app"
    assert os.readlink(root / "current") == f"talvora-{VERSION}"
    launcher = root / "current" / "bin" / "talvora"
    version = subprocess.run([str(launcher), "--version"], capture_output=True, text=True,
                             env=env, timeout=60)
    assert version.returncode == 0, version.stderr
    assert version.stdout.strip() == f"talvora {VERSION}"
    # The capture library sits where the executable looks for it, relative to itself.
    library = launcher.resolve().parent.parent / "lib" / "talvora" / "binaries" / "libTalvora.so"
    ctypes.CDLL(str(library))

    desktop = data / "applications" / "talvora.desktop"
    lines = desktop.read_text().splitlines()
    assert f'Exec="{launcher}" %u' in lines
    assert "MimeType=x-scheme-handler/talvora;" in lines
    valid = subprocess.run(["desktop-file-validate", str(desktop)], capture_output=True, text=True)
    assert valid.returncode == 0, valid.stdout + valid.stderr
    # GLib's view of the handler (xdg-mime splits data folders at spaces, so it cannot look
    # into this one).
    query = subprocess.run(["gio", "mime", "x-scheme-handler/talvora"],
                           env=env, capture_output=True, text=True, check=True)
    assert "Default application for" in query.stdout
    assert query.stdout.splitlines()[0].endswith(": talvora.desktop"), query.stdout
    assert (data / "icons" / "hicolor" / "128x128" / "apps" / "talvora.png").is_file()
