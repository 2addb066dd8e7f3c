"""packaging/same-files.py on tiny .debs: the same files pass, a file's mode, a file more or
a link's target differ, and a .deb it cannot read or one that packages no file is refused."""

import subprocess
from pathlib import Path

import pytest
from fixtures import refused

SAME_FILES = Path(__file__).resolve().parents[1] / "same-files.py"
CONTROL = "Package: tiny\nVersion: 1\nArchitecture: all\nMaintainer: t <t@example.org>\nDescription: tiny\n"


def build_deb(folder, name, files=None, modes=(), links=()):
    """A .deb of FILES ({path: text}), each 0644 unless MODES names another, with LINKS."""
    tree = folder / f"{name}.tree"
    (tree / "DEBIAN").mkdir(parents=True)
    (tree / "DEBIAN" / "control").write_text(CONTROL)
    (tree / "usr").mkdir()
    for path, text in ({"usr/bin/tiny": "#!/bin/sh\n"} if files is None else files).items():
        (tree / path).parent.mkdir(parents=True, exist_ok=True)
        (tree / path).write_text(text)
        (tree / path).chmod(dict(modes).get(path, 0o644))
    for path, target in links:
        (tree / path).symlink_to(target)
    deb = folder / f"{name}.deb"
    subprocess.run(["dpkg-deb", "--root-owner-group", "-b", tree, deb], check=True, capture_output=True)
    return deb


def same_files(one, other):
    return subprocess.run([SAME_FILES, one, other], capture_output=True, text=True)


@pytest.mark.parametrize("other, line", [
    (dict(modes={"usr/bin/tiny": 0o755}), "+-rwxr-xr-x root/root /usr/bin/tiny"),
    (dict(files={"usr/bin/tiny": "#!/bin/sh\n", "usr/bin/more": ""}), "+-rw-r--r-- root/root /usr/bin/more"),
    (dict(links=[("usr/bin/link", "other")]), "+lrwxrwxrwx root/root /usr/bin/link -> other"),
], ids=["mode", "file-more", "link-target"])
def test_different_files_fail_with_their_difference(tmp_path, other, line):
    one = build_deb(tmp_path, "one", links=[("usr/bin/link", "tiny")] if "links" in other else ())
    other = build_deb(tmp_path, "other", **other)
    done = refused(same_files(one, other), f"same-files: {one} and {other} do not package the same files", alone=True)
    assert line in done.stdout.splitlines()


def test_the_same_files_pass(tmp_path):
    one, other = build_deb(tmp_path, "one"), build_deb(tmp_path, "other", files={"usr/bin/tiny": "other bytes\n"})
    done = same_files(one, other)
    assert (done.returncode, done.stdout) == (0, "same-files: one.deb and other.deb package the same 4 files and folders\n")


def empty_file(folder):
    (folder / "empty.deb").write_bytes(b"")
    return folder / "empty.deb"


@pytest.mark.parametrize("make, refusal", [
    (lambda folder: folder / "none.deb", "{deb}: dpkg-deb cannot read its files: dpkg-deb: error: failed to read archive '{deb}': No such file or directory"),
    (empty_file, "{deb}: dpkg-deb cannot read its files: dpkg-deb: error: unexpected end of file in archive magic version number in {deb}"),
    (lambda folder: build_deb(folder, "folders", files={}), "{deb}: packages no file"),
    (lambda folder: "", "an empty name, not a .deb"),
], ids=["missing", "empty-file", "no-file", "empty-name"])
def test_a_deb_without_files_to_compare_is_refused_even_against_itself(tmp_path, make, refusal):
    deb = make(tmp_path)
    done = refused(same_files(deb, deb), "same-files: " + refusal.format(deb=deb), alone=True)
    assert done.stdout == ""
