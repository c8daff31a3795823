"""The Debian package: lintian finds no error, and apt installs it into a clean Debian 12 root
made with mmdebstrap from the package mirror this machine's apt uses, where `talvora --version`
runs and xdg-mime names its desktop entry as the talvora:// handler."""

import glob
import pathlib
import re
import shutil
import subprocess
import tempfile

from packages import VERSION, make_package


def machine_mirror() -> str:
    """The first Debian mirror in this machine's apt sources (deb822 or one-line format)."""
    for path in sorted(glob.glob("/etc/apt/sources.list.d/*.sources")):
        for stanza in pathlib.Path(path).read_text().split("\n\n"):
            fields = dict(re.findall(r"^([A-Za-z-]+):\s*(.*)$", stanza, re.M))
            if "deb" in fields.get("Types", "").split() and "bookworm" in fields.get("Suites", ""):
                return fields["URIs"].split()[0]
    for path in ["/etc/apt/sources.list", *sorted(glob.glob("/etc/apt/sources.list.d/*.list"))]:
        for line in pathlib.Path(path).read_text().splitlines() if pathlib.Path(path).exists() else []:
            words = line.split()
            if len(words) >= 3 and words[0] == "deb" and words[2] == "bookworm":
                return next(w for w in words[1:] if not w.startswith("["))
    raise AssertionError("no Debian 12 mirror in this machine's apt sources")


def test_lintian_finds_no_error(tmp_path):
    deb = make_package("DEB", tmp_path / "out")
    result = subprocess.run(["lintian", "--tag-display-limit", "0", str(deb)],
                            capture_output=True, text=True, timeout=600)
    errors = [line for line in result.stdout.splitlines() if line.startswith("E:")]
    assert not errors, result.stdout + result.stderr


def test_apt_installs_the_package_into_a_clean_debian_root(tmp_path):
    deb = make_package("DEB", tmp_path / "out")
    assert deb.name == f"talvora_{VERSION}_amd64.deb"
    # A folder of this test's own: pytest's shared temporary folders are pruned by other runs.
    root = pathlib.Path(tempfile.mkdtemp(prefix="talvora-debian-root-", dir="/var/tmp")) / "root"
    # Packages already in this machine's apt cache are used from there (hard links, same file
    # system), the rest is downloaded.
    reuse_cache = ('mkdir -p "$1/var/cache/apt/archives" && '
                   'cp -l /var/cache/apt/archives/*.deb "$1/var/cache/apt/archives/" 2>/dev/null; true')
    checks = (
        'chroot "$1" talvora --version > "$1/root/version" && '
        'chroot "$1" env HOME=/root XDG_CONFIG_HOME=/root/.config '
        'xdg-mime query default x-scheme-handler/talvora > "$1/root/handler" && '
        'chroot "$1" dpkg-query -W -f \'${Depends}\' talvora > "$1/root/depends"')
    try:
        check_installed_root(deb, root, reuse_cache, checks)
    finally:
        # Never remove a tree that still has something mounted in it.
        mounted = [line.split()[1] for line in pathlib.Path("/proc/mounts").read_text().splitlines()
                   if line.split()[1].startswith(str(root))]
        if not mounted:
            shutil.rmtree(root.parent, ignore_errors=True)


def check_installed_root(deb, root, reuse_cache, checks):
    mirror = machine_mirror()
    result = subprocess.run(
        ["mmdebstrap", "--variant=apt", "--include=xdg-utils,desktop-file-utils",
         "--skip=download/empty", f"--setup-hook={reuse_cache}",
         f"--customize-hook=copy-in {deb} /tmp",
         f'--customize-hook=chroot "$1" apt-get install -y -q /tmp/{deb.name}',
         f"--customize-hook={checks}",
         "bookworm", str(root), f"deb {mirror} bookworm main"],
        capture_output=True, text=True, timeout=1700)
    assert result.returncode == 0, result.stdout[-4000:] + result.stderr[-4000:]
    assert (root / "root" / "version").read_text().strip() == f"talvora {VERSION}"
    assert (root / "root" / "handler").read_text().strip() == "talvora.desktop"
    depends = (root / "root" / "depends").read_text()
    for library in ("libgtk-3-0", "libwebkit2gtk-4.1-0", "libsodium23", "libcurl4"):
        assert library in depends, depends
    assert (root / "usr" / "lib" / "talvora" / "binaries" / "libTalvora.so").is_file()
    assert (root / "usr" / "lib" / "talvora" / "web-extensions" /
            "libtalvora-page-events.so").is_file()
