"""The files a .deb packages, as dpkg-deb reads its data: two builds package the same files
when these listings are the same."""

import stat
import subprocess
import tarfile

from .errors import Refusal

KINDS = {tarfile.REGTYPE: "-", tarfile.AREGTYPE: "-", tarfile.DIRTYPE: "d", tarfile.SYMTYPE: "l", tarfile.LNKTYPE: "h"}


def listing(path):
    """Each member of the .deb PATH's data as a line (kind and mode, owner, path, link target),
    in path order; Refusal for a .deb that dpkg-deb cannot read or that packages no file."""
    if not str(path):
        raise Refusal("an empty name, not a .deb")
    lines, kinds = [], set()
    with subprocess.Popen(["dpkg-deb", "--fsys-tarfile", str(path)], stdout=subprocess.PIPE,
                          stderr=subprocess.PIPE) as unpack:
        try:
            with tarfile.open(fileobj=unpack.stdout, mode="r|") as archive:
                for member in archive:
                    kind = KINDS.get(member.type, "?")
                    kinds.add(kind)
                    target = f" -> {member.linkname}" if member.linkname else ""
                    name = "/" + member.name.removeprefix("./").rstrip("/")
                    lines.append((name, f"{kind}{stat.filemode(member.mode)[1:]} {member.uname}/{member.gname} {name}{target}"))
        except tarfile.TarError as error:
            unpack.kill()
            failed = str(error)
        else:
            failed = None
        said = unpack.stderr.read().decode("utf-8", "replace").strip().splitlines()
    if unpack.returncode != 0 or failed:
        raise Refusal(f"{path}: dpkg-deb cannot read its files: {said[-1] if said else failed}")
    if "-" not in kinds:
        raise Refusal(f"{path}: packages no file")
    return [line for _, line in sorted(lines)]

