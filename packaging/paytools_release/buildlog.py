"""What an sbuild log says: its parts, the warnings of its build, the command that compiled a
file, and why a build failed.

sbuild heads each part of its log with a box (+---+ / | Title | / +---+) and each step of a
part with its title underlined by dashes; a check that sbuild runs after the build (lintian,
autopkgtest) is such a step, titled by the check's name."""

import re

from debian import deb822

from .errors import Refusal

BOX = re.compile(r"\+[-=]+\+")
ANSI = re.compile(r"\x1b\[[0-9;]*[A-Za-z]")
# What the build prints on every build and is no fault of the package's: dpkg-source's note
# that sbuild unpacks the .dsc unsigned, and dpkg-architecture's in every cross build that the
# machine's own gcc is not the cross compiler, which dh does not use.
ALLOWED = (
    re.compile(r"dpkg-source: warning: extracting unsigned source package \(.*\)"),
    re.compile(r"dpkg-architecture: warning: specified GNU system type \S+ does not match CC system type \S+,"
               r" try setting a correct CC environment variable"),
)
# Every form CMake's message(WARNING), message(AUTHOR_WARNING), message(DEPRECATION) and its own
# warnings take: "CMake Warning:", "CMake Warning at FILE:LINE (COMMAND):", "CMake Warning (dev)
# at ...", "CMake Warning (dev) in ...", "CMake Deprecation Warning at ...".
CMAKE = re.compile(r"CMake (Deprecation )?Warning\b.*")
# dh passes every CMake project options that this one does not use; CMake names them in this
# block, which is allowed when it is all the warning says.
CMAKE_UNUSED = ("CMake Warning:", "Manually-specified variables were not used by the project:")
# The compiler's and the linker's diagnostics (gcc, clang, ld, lto-wrapper, cc1plus), make's,
# dpkg's and debhelper's: "WHO: warning: ..."; clang's count of them; a macro defined twice.
WARNING = re.compile(r"warning:|^\d+ warnings? generated\.$|redefined", re.IGNORECASE)
# apt could not fetch from Debian's mirror, which is updated in place: nothing of the package's.
FETCH_FAILED = re.compile(r"E: .*(Failed to fetch|Unable to fetch|Hash Sum mismatch|unexpected size|Mirror sync in progress)")
# The Summary's fields that say how the build and its checks went.
VERDICTS = ("Status", "Build-Time", "Lintian", "Autopkgtest")
FAILED = ("fail", "error")
# The kinds of compiler flag a build's options decide, each by its last word on the command line.
FLAG_KINDS = {
    "fortification": re.compile(r"-[DU]_FORTIFY_SOURCE(=\d+)?"),
    "optimisation": re.compile(r"-O(\d+|s|z|g|fast)?"),
}
COMPILER = re.compile(r"(\S*/)?(\S+-)?([cg]\+\+|clang\+\+(-\d+)?)")


def parts(text):
    """{title: [(line number, line)]} of the log's boxed parts, each without its box."""
    lines = [ANSI.sub("", line) for line in text.splitlines()]
    found, current, index = {}, None, 0
    while index < len(lines):
        if index + 2 < len(lines) and BOX.fullmatch(lines[index]) and lines[index + 1].startswith("|") \
                and BOX.fullmatch(lines[index + 2]):
            current = found.setdefault(lines[index + 1].strip("| "), [])
            index += 3
            continue
        if current is not None:
            current.append((index + 1, lines[index]))
        index += 1
    return found


def build_part(text):
    """The lines of the log's Build part, which must hold dpkg-buildpackage's output."""
    build = parts(text).get("Build")
    if build is None:
        raise Refusal("no Build part: not an sbuild log, or one cut short before the build")
    if not any(line.startswith("dpkg-buildpackage: info: source package ") for _, line in build):
        raise Refusal("its Build part has no output of dpkg-buildpackage: the build was not logged")
    return build


def warnings(text):
    """[(line number, warning)] of the Build part: every warning of the compiler, the linker,
    CMake, make, dpkg and debhelper but the notes that every build prints (ALLOWED,
    CMAKE_UNUSED), each as one line; Refusal when the log has no Build part to read."""
    lines = build_part(text)
    found = []
    for position, (number, line) in enumerate(lines):
        if any(allowed.fullmatch(line) for allowed in ALLOWED):
            continue
        if CMAKE.fullmatch(line):
            # CMake indents its message under the heading: its first line says what it is.
            following = [text.strip() for _, text in lines[position + 1:position + 4] if text.strip()]
            first = following[0] if following else ""
            if (line, first) != CMAKE_UNUSED:
                found.append((number, f"{line} {first}".rstrip()))
        elif WARNING.search(line):
            found.append((number, line))
    return found


def compile_line(text, source):
    """The words of the first command in the Build part that compiles SOURCE (a path in the
    source tree: paycalc/main.cpp) with a C++ compiler, from the compiler on (make shows it
    after a cd)."""
    for _, line in build_part(text):
        words = line.split()
        compiler = next((index for index, word in enumerate(words) if COMPILER.fullmatch(word)), None)
        if compiler is not None and any(
                flag == "-c" and (following == source or following.endswith(f"/{source}"))
                for flag, following in zip(words[compiler:], words[compiler + 1:])):
            return words[compiler:]
    raise Refusal(f"its Build part compiles no {source}")


def flag_faults(words, expected):
    """What of EXPECTED (flags: -O0, -D_FORTIFY_SOURCE=2, -U_FORTIFY_SOURCE) the compile line
    WORDS does not end up with: the last flag of each kind decides. -U_FORTIFY_SOURCE also
    holds when the line names no fortification: it is off either way."""
    faults = []
    for flag in expected:
        kind = next((name for name, pattern in FLAG_KINDS.items() if pattern.fullmatch(flag)), None)
        if kind is None:
            raise Refusal(f"{flag} is not a flag of a kind it reads ({', '.join(FLAG_KINDS)})")
        last = ([word for word in words if FLAG_KINDS[kind].fullmatch(word)] or [None])[-1]
        if last != flag and not (flag == "-U_FORTIFY_SOURCE" and last is None):
            faults.append(f"its {kind} is {last or 'not named'}, not {flag}")
    return faults


def step(text, check):
    """The lines of the step CHECK (lintian, autopkgtest) of the log: from its title to the
    next part, or to the next check's title."""
    for lines in parts(text).values():
        titles = [index for index, (_, line) in enumerate(lines[:-1])
                  if line == check and lines[index + 1][1] == "-" * len(check)]
        if titles:
            start, kept = titles[0], []
            for index, (_, line) in enumerate(lines[start:], start):
                if index > start + 1 and re.fullmatch(r"[a-z]+", line) and index + 1 < len(lines) \
                        and lines[index + 1][1] == "-" * len(line):
                    break
                kept.append(line)
            while kept and not kept[-1].strip():
                kept.pop()
            return kept
    return []


def summary(text):
    """The Summary part's fields (Status, Lintian, Autopkgtest, ...); none when it has none."""
    lines = [line for _, line in parts(text).get("Summary", [])]
    end = next((index for index, line in enumerate(lines) if re.fullmatch(r"-+", line)), len(lines))
    return deb822.Deb822([line for line in lines[:end] if line.strip()])


def verdicts(text):
    """The Summary's lines that say how the build and its checks went."""
    fields = summary(text)
    return [f"{field}: {fields[field]}" for field in VERDICTS if field in fields]


def fetch_failures(text):
    """apt's lines in the log that say it could not fetch from the mirror."""
    return [line for line in text.splitlines() if FETCH_FAILED.search(line)]


def cause(text, status, log):
    """Why the build failed, in the failing tool's own words (lintian's tags, the end of
    autopkgtest's output, or the end of the log), and a line that says which, naming LOG."""
    fields = summary(text)
    if fields.get("Lintian") in FAILED:
        tags = [line for line in step(text, "lintian") if re.match(r"[A-Z]: ", line)]
        return tags, f"lintian failed: its tags above, the whole log in {log}"
    if fields.get("Autopkgtest") in FAILED:
        return step(text, "autopkgtest")[-80:], f"autopkgtest failed: its output above, the whole log in {log}"
    return text.splitlines()[-60:], f"failed, exit status {status}: the whole log in {log}"
