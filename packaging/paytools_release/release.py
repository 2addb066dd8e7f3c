"""A signed release folder taken in: its SHA256SUMS parsed strictly and its signature judged
before anything large is read, then every file it lists copied into a folder of the caller's
while it is hashed, so that what was checked is what is used, whatever happens to the folder
afterwards. A folder of the caller's own is checked where it is, signed or not."""

import hashlib
import os
import re
from pathlib import Path

from . import signatures, tree
from .errors import Refusal

SUMS, SIGNATURE = "SHA256SUMS", "SHA256SUMS.asc"
# A release's SHA256SUMS lists a dozen files: nothing larger is read before its signature is
# judged.
SUMS_LIMIT = 1 << 20
LINE = re.compile(r"([0-9a-f]{64})  ([A-Za-z0-9][A-Za-z0-9._+~-]*)")


def parse_sums(data):
    """{name: SHA-256} of SHA256SUMS's bytes: every line a digest, two spaces and a plain file
    name, each ended by a line feed; no name twice; neither it nor its signature listed."""
    try:
        text = data.decode("ascii")
    except UnicodeDecodeError:
        raise Refusal("SHA256SUMS is not ASCII text") from None
    if not text.endswith("\n"):
        raise Refusal("SHA256SUMS does not end with a line feed")
    sums = {}
    for number, line in enumerate(text[:-1].split("\n"), 1):
        match = LINE.fullmatch(line)
        if not match:
            raise Refusal(f"SHA256SUMS line {number} is not a checksum and a plain file name")
        digest, name = match.groups()
        if name in (SUMS, SIGNATURE):
            raise Refusal(f"SHA256SUMS lists {name}")
        if name in sums:
            raise Refusal(f"SHA256SUMS lists {name} twice")
        sums[name] = digest
    return sums


def check_listing(names, sums):
    """Refusal unless NAMES, the files of a release folder, are the files SUMS lists, with
    SHA256SUMS, its signature and listed files' own signatures beside them."""
    for name in names:
        if name in sums or name in (SUMS, SIGNATURE):
            continue
        if name.endswith(".asc") and name[: -len(".asc")] in sums:
            continue  # a listed file's own signature
        raise Refusal(f"{name} is not listed in SHA256SUMS: a release holds nothing that it did not sign")
    for name in sums:
        if name not in names:
            raise Refusal(f"SHA256SUMS lists {name}, which the folder does not hold")


def check_in_place(folder):
    """{name: SHA-256} of the release FOLDER's SHA256SUMS, parsed strictly, once it lists exactly
    the folder's files and each matches it; Refusal otherwise. For a folder of the caller's own
    (take copies one that others may write)."""
    try:
        sums = parse_sums(tree.read(folder, SUMS, SUMS_LIMIT))
        check_listing(tree.listing(folder), sums)
        for name, digest in sums.items():
            hasher = hashlib.sha256()
            with tree.open_file(folder, name) as file:
                while chunk := file.read(tree.CHUNK):
                    hasher.update(chunk)
            if hasher.hexdigest() != digest:
                raise Refusal(f"{name} does not match SHA256SUMS")
    except OSError as error:
        raise Refusal(f"{error.filename or folder}: {error.strerror}") from None
    return sums


def take(folder, copy, keyring, accepted):
    """The files of the release FOLDER, copied into the empty folder COPY: ({name: Path},
    {name: SHA-256}, the Signer of SHA256SUMS, a key of the file KEYRING whose primary is one of
    ACCEPTED)."""
    folder = os.path.realpath(folder)
    where = str(folder)
    copy = Path(copy)
    try:
        for name in (SUMS, SIGNATURE):
            (copy / name).write_bytes(tree.read(folder, name, SUMS_LIMIT))
        names = tree.listing(folder)
    except OSError as error:
        raise Refusal(f"{where}: {error.filename or ''} {error.strerror}".replace("  ", " ")) from None
    except Refusal as refusal:
        raise Refusal(f"{where}: {refusal}") from None
    try:
        signer = signatures.verify(copy / SIGNATURE, copy / SUMS, keyring, accepted)
        sums = parse_sums((copy / SUMS).read_bytes())
    except Refusal as refusal:
        raise Refusal(f"{where}: {refusal}") from None
    try:
        check_listing(names, sums)
    except Refusal as refusal:
        raise Refusal(f"{where}: {refusal}") from None
    files = {}
    for name, digest in sums.items():
        hasher = hashlib.sha256()
        try:
            tree.copy(folder, name, copy / name, [hasher])
        except FileNotFoundError:
            raise Refusal(f"{where}: SHA256SUMS lists {name}, which the folder does not hold") from None
        except OSError as error:
            raise Refusal(f"{where}: {name}: {error.strerror}") from None
        except Refusal as refusal:
            raise Refusal(f"{where}: {refusal}") from None
        if hasher.hexdigest() != digest:
            raise Refusal(f"{where}: {name} does not match SHA256SUMS")
        files[name] = copy / name
    return files, sums, signer
