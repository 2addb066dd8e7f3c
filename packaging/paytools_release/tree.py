"""Reading files of a tree that someone else may write: never through a symbolic link, never
more than a limit, never anything but a plain file."""

import errno
import os
import stat

from .errors import Refusal

CHUNK = 1 << 20


def _open_dir(root, parts):
    fd = os.open(root, os.O_RDONLY | os.O_DIRECTORY | os.O_CLOEXEC)
    try:
        for part in parts:
            if part in ("", ".", ".."):
                raise Refusal(f"{part!r}: not a plain path component")
            next_fd = os.open(part, os.O_RDONLY | os.O_DIRECTORY | os.O_NOFOLLOW | os.O_CLOEXEC, dir_fd=fd)
            os.close(fd)
            fd = next_fd
    except BaseException:
        os.close(fd)
        raise
    return fd


def open_file(root, relative):
    """A file object of the plain file ROOT/RELATIVE, no component of RELATIVE a link; OSError
    when there is none, Refusal when it is not a plain file."""
    *folders, name = relative.split("/")
    try:
        folder = _open_dir(root, folders)
        try:
            fd = os.open(name, os.O_RDONLY | os.O_NOFOLLOW | os.O_CLOEXEC | os.O_NONBLOCK, dir_fd=folder)
        finally:
            os.close(folder)
    except OSError as error:
        if error.errno == errno.ELOOP:
            raise Refusal(f"{relative}: a symbolic link, not a plain file") from None
        raise
    if not stat.S_ISREG(os.fstat(fd).st_mode):
        os.close(fd)
        raise Refusal(f"{relative}: not a plain file")
    return os.fdopen(fd, "rb")


def read(root, relative, limit):
    """The bytes of the plain file ROOT/RELATIVE, refused beyond LIMIT bytes."""
    with open_file(root, relative) as file:
        if os.fstat(file.fileno()).st_size > limit:
            raise Refusal(f"{relative}: larger than {limit} bytes")
        data = file.read(limit + 1)
    if len(data) > limit:
        raise Refusal(f"{relative}: larger than {limit} bytes")
    return data


def copy(root, relative, destination, hashers=()):
    """Copies the plain file ROOT/RELATIVE to DESTINATION (made anew, 0644), feeding each of
    HASHERS what it copies: the copy is what was hashed, whatever happens to the file later."""
    with open_file(root, relative) as source, open(destination, "xb") as target:
        while chunk := source.read(CHUNK):
            for hasher in hashers:
                hasher.update(chunk)
            target.write(chunk)
    os.chmod(destination, 0o644)


def listing(root, relative=""):
    """The names in the folder ROOT/RELATIVE, no component of it a link; [] when there is none."""
    try:
        fd = _open_dir(root, [part for part in relative.split("/") if part])
    except (FileNotFoundError, NotADirectoryError):
        return []
    except OSError as error:
        raise Refusal(f"{relative or root}: {error.strerror}") from None
    try:
        return sorted(os.listdir(fd))
    finally:
        os.close(fd)
