"""What a package says it is, and what it would do to a system, read from the package itself:
its fields, its file list, its relations to other packages."""

import hashlib
import re
import stat
import subprocess
import tarfile

import rpm
from debian import deb822, debfile

from .errors import Refusal

# Files that decide which repositories and keys apt and dnf trust: the keyring package's and
# the user's alone, never a program package's.
TRUST_LOCATIONS = ("/usr/share/keyrings", "/etc/apt", "/etc/pki/rpm-gpg", "/etc/yum.repos.d")
# Relations by which a package takes over, or removes, another.
DEB_TAKEOVERS = ("Replaces", "Provides", "Conflicts", "Breaks")


def in_trust_location(path):
    path = "/" + path.lstrip("./").rstrip("/")  # ./usr/... in a .deb, /usr/... in an .rpm
    return any(path == place or path.startswith(place + "/") for place in TRUST_LOCATIONS)


def deb_control(path):
    """The control paragraph of the .deb PATH."""
    try:
        return debfile.DebFile(str(path)).debcontrol()
    except (debfile.DebError, OSError, EOFError, tarfile.TarError) as error:
        raise Refusal(f"{path.name}: not a .deb that can be read ({error})") from None


def deb_members(path):
    """Each member of the .deb PATH's data (tarfile's TarInfo), as dpkg-deb reads it; Refusal
    for a .deb that dpkg-deb cannot read."""
    with subprocess.Popen(["dpkg-deb", "--fsys-tarfile", str(path)], stdout=subprocess.PIPE, stderr=subprocess.PIPE) as unpack:
        try:
            with tarfile.open(fileobj=unpack.stdout, mode="r|") as archive:
                members = list(archive)
            failed = None
        except tarfile.TarError as error:
            unpack.kill()
            failed = str(error)
        said = unpack.stderr.read().decode("utf-8", "replace").strip().splitlines()
    if unpack.returncode != 0 or failed:
        raise Refusal(f"{path}: dpkg-deb cannot read its files: {said[-1] if said else failed}")
    return members


def deb_paths(path):
    """Every path that the .deb PATH unpacks: its files first, then its folders, so that a
    refusal names the file rather than the folder that holds it."""
    return [member.name for member in sorted(deb_members(path), key=lambda member: (member.isdir(), member.name))]


KINDS = {tarfile.REGTYPE: "-", tarfile.AREGTYPE: "-", tarfile.DIRTYPE: "d", tarfile.SYMTYPE: "l", tarfile.LNKTYPE: "h"}


def deb_listing(path):
    """Each member of the .deb PATH's data as a line (kind and mode, owner, path, link target),
    in path order: two builds package the same files when these listings are the same. Refusal
    for a .deb that packages no file."""
    if not str(path):
        raise Refusal("an empty name, not a .deb")
    lines, kinds = [], set()
    for member in deb_members(path):
        kind = KINDS.get(member.type, "?")
        kinds.add(kind)
        target = f" -> {member.linkname}" if member.linkname else ""
        name = "/" + member.name.removeprefix("./").rstrip("/")
        lines.append((name, f"{kind}{stat.filemode(member.mode)[1:]} {member.uname}/{member.gname} {name}{target}"))
    if "-" not in kinds:
        raise Refusal(f"{path}: packages no file")
    return [line for _, line in sorted(lines)]


def check_deb(path, own, architectures):
    """(package, version, architecture) of the .deb PATH, one of OWN, named by its fields, for one
    of ARCHITECTURES or all, that places nothing where trust is decided and takes over no
    package outside OWN; Refusal naming the field or file otherwise."""
    control = deb_control(path)
    package, version, arch = control.get("Package", ""), control.get("Version", ""), control.get("Architecture", "")
    if package not in own:
        raise Refusal(f"{path.name}: {package or 'no Package'} is not a package of this project's")
    expected = f"{package}_{version.partition(':')[2] or version}_{arch}.deb"
    if path.name != expected:
        raise Refusal(f"{path.name}: its fields name it {expected}")
    if arch not in architectures and arch != "all":
        raise Refusal(f"{path.name}: {arch} is not a released architecture")
    check_relations(path.name, control, own)
    for name in deb_paths(path):
        if in_trust_location(name):
            raise Refusal(f"{path.name} ships /{name.lstrip('./')}, where only the keyring package and the user place files")
    return package, version, arch


def check_relations(what, control, own):
    for field in DEB_TAKEOVERS:
        if field not in control:
            continue
        for alternatives in deb822.PkgRelation.parse_relations(control[field]):
            for relation in alternatives:
                if relation["name"] not in own:
                    raise Refusal(f"{what}: {field}: {relation['name']}, a package outside this project")


DSC_LISTS = (("Files", "md5sum", hashlib.md5), ("Checksums-Sha1", "sha1", hashlib.sha1), ("Checksums-Sha256", "sha256", hashlib.sha256))


def check_dsc(path, release):
    """(source, version, [file names]) of the .dsc PATH, a source of paytools named by its fields,
    each file of each of its lists one of RELEASE ({name: Path}), of that size and digest."""
    with open(path, encoding="utf-8") as file:
        dsc = deb822.Dsc(file)
    source, version = dsc.get("Source", ""), dsc.get("Version", "")
    if source != "paytools":
        raise Refusal(f"{path.name}: Source: {source} is not this project's")
    expected = f"paytools_{version.partition(':')[2] or version}.dsc"
    if path.name != expected:
        raise Refusal(f"{path.name}: its fields name it {expected}")
    named = None
    for field, key, algorithm in DSC_LISTS:
        if field not in dsc:
            raise Refusal(f"{path.name}: no {field}")
        names = set()
        for entry in dsc[field]:
            name = entry["name"]
            if "/" in name or name.startswith(".") or name not in release:
                raise Refusal(f"{path.name}: {field} names {name}, which its release does not hold")
            data = release[name].read_bytes()
            if str(len(data)) != entry["size"] or algorithm(data).hexdigest() != entry[key]:
                raise Refusal(f"{path.name}: {field}: {name} is not the file its release holds")
            names.add(name)
        if named is not None and names != named:
            raise Refusal(f"{path.name}: {field} lists other files than Files")
        named = names
    return source, version, sorted(named)


def rpm_header(path):
    """The header of the .rpm PATH, its signatures not checked (they are this tool's to make)."""
    transactions = rpm.TransactionSet()
    transactions.setVSFlags(rpm._RPMVSF_NOSIGNATURES | rpm._RPMVSF_NODIGESTS)
    try:
        with open(path, "rb") as file:
            return transactions.hdrFromFdno(file.fileno())
    except rpm.error as error:
        raise Refusal(f"{path.name}: not an .rpm that can be read ({error})") from None


def text(value):
    return value.decode() if isinstance(value, bytes) else str(value)


# rpm's own capabilities of a package, as `name(arch)` and `debuginfo(build-id)`: not packages.
PACKAGE_NAME = re.compile(r"[A-Za-z0-9._+-]+")


def check_rpm(path, own, cpus):
    """(name, cpu, header digest) of the binary .rpm PATH, one of OWN named by its header, for
    one of CPUS, that places nothing where trust is decided and obsoletes, conflicts with or
    provides no package outside OWN; Refusal naming the tag or file otherwise."""
    header = rpm_header(path)
    name, cpu = text(header[rpm.RPMTAG_NAME]), text(header[rpm.RPMTAG_ARCH])
    if name not in own:
        raise Refusal(f"{path.name}: {name} is not a package of this project's")
    expected = f"{name}-{text(header[rpm.RPMTAG_VERSION])}-{text(header[rpm.RPMTAG_RELEASE])}.{cpu}.rpm"
    if path.name != expected:
        raise Refusal(f"{path.name}: its header names it {expected}")
    if cpu not in cpus:
        raise Refusal(f"{path.name}: {cpu} is not the CPU of a released architecture")
    for tag, label in ((rpm.RPMTAG_OBSOLETENAME, "Obsoletes"), (rpm.RPMTAG_CONFLICTNAME, "Conflicts"), (rpm.RPMTAG_PROVIDENAME, "Provides")):
        for other in map(text, header[tag] or []):
            if PACKAGE_NAME.fullmatch(other) and other not in own:
                raise Refusal(f"{path.name}: {label}: {other}, a package outside this project")
    for file in map(text, header[rpm.RPMTAG_FILENAMES] or []):
        if in_trust_location(file):
            raise Refusal(f"{path.name} ships {file}, where only the keyring package and the user place files")
    return name, cpu, header_digest(header)


def header_digest(header):
    """The digest of the header, which holds the digest of the package's contents: the same
    for every signature of one build."""
    return text(header[rpm.RPMTAG_SHA256HEADER])


def rpm_requires(path):
    """The capabilities the .rpm PATH requires, by name (libc.so.6(GLIBC_2.34)(64bit)), as
    `rpm -qp --requires` lists them without their versions."""
    return [text(name) for name in rpm_header(path)[rpm.RPMTAG_REQUIRENAME] or []]


def rpm_unpack(path, folder):
    """The files of the .rpm PATH unpacked under FOLDER, as rpm2cpio and cpio unpack them."""
    with subprocess.Popen(["rpm2cpio", str(path)], stdout=subprocess.PIPE, stderr=subprocess.PIPE) as payload:
        cpio = subprocess.run(["cpio", "-idm", "--quiet"], stdin=payload.stdout, cwd=folder, capture_output=True)
        payload.stdout.close()
        said = payload.stderr.read()
    if payload.returncode != 0 or cpio.returncode != 0:
        why = (said or cpio.stderr).decode("utf-8", "replace").strip().splitlines()
        raise Refusal(f"{path.name}: rpm2cpio and cpio cannot unpack it" + (f": {why[-1]}" if why else ""))
