#!/usr/bin/python3
"""The hardening checks of the programs, and the faults that show that each can fail.

  hardening.py CONFIGURATION check EXECUTABLE... --objects OBJECT...
  hardening.py CONFIGURATION faults          the faults of the self-test, one a line
  hardening.py CONFIGURATION passes          a probe built as the programs are must pass
  hardening.py CONFIGURATION refuses FAULT   a probe built with FAULT must fail the check it names
CONFIGURATION is what tests/CMakeLists.txt passes (--help names it): how the programs are
linked, the build's compiler and flags, the hardening options it passes, hardening-check.

The toolchain itself is asked which hardening options it accepts (the build's compiler and
flags, with the linker the build chose), so an option the build lost fails here even where the
build never asked for it; each accepted option is looked for in what it leaves behind.

devscripts' hardening-check reads each executable for position independence (its finding
no-pie), read-only relocations (no-relro), immediate binding (no-bindnow) and, in a dynamic
program, fortified libc calls (no-fortify-functions). Its other findings are not taken: it
looks for __stack_chk_fail among an executable's undefined symbols, which a static program has
none of and -fstack-protector-strong calls only from a function with a buffer on its stack
(themecue and greeter have none); it looks for x86's control-flow marks on the executable,
which the linker drops because Debian's C start-up files carry none; its stack-clash finding
reads x86 code only.

Ours, read with readelf, are what it does not read:
  each compile option  the last of its kind in what each object recorded (-frecord-gcc-switches),
                       and the property note that -fcf-protection or -mbranch-protection leaves
  stack-canary         some object calls __stack_chk_fail
  fortify              in a static program: some object calls a fortified libc function
  pie-flag             the PIE flag (DF_1_PIE): hardening-check passes a static PIE as a
                       shared library
  noexecstack          a GNU_STACK segment, not executable
  static               no interpreter, no shared library
  packed-relocations   a static program's relative relocations packed (DT_RELR)
  as-needed            a dynamic program needs no libstdc++ or libm, which g++ links and
                       --as-needed leaves out
Every hardening option the build passes is checked (its check must have run, never be "not
applicable") but those that leave nothing in a program to read, which the check names as it
passes: --no-copy-dt-needed-entries (it fails a link that takes a symbol from a library's own
dependency; a program that links is the same with it or without it, and GNU ld has it by
default), and --as-needed in a static program or where the build links the C++ runtime on
purpose (the sanitizers, _GLIBCXX_ASSERTIONS). -fuse-ld and -B choose the linker, which the
probes use too. A tool that fails stops the check: its failure must not read as an option
missing or present.
"""

import argparse
import re
import subprocess
import sys
import tempfile
from dataclasses import dataclass, field
from pathlib import Path

# Every compile option the toolchain is asked for: the name of the options that set what it
# sets, the option that undoes it (so that neither a toolchain's default nor a builder's flag
# puts back one left out), and the mark it leaves in an object's property note, if any.
COMPILE_OPTIONS = {
    "-fstack-protector-strong": ("-fstack-protector", "-fno-stack-protector", None),
    "-fstack-clash-protection": ("-fstack-clash-protection", "-fno-stack-clash-protection", None),
    # Control-flow protection: x86's IBT and shadow stack, aarch64's BTI and return-address
    # signing. A toolchain takes one of them at most.
    "-fcf-protection=full": ("-fcf-protection", "-fcf-protection=none", "x86 feature: IBT, SHSTK"),
    "-mbranch-protection=standard": ("-mbranch-protection", "-mbranch-protection=none",
                                     "AArch64 feature: BTI, PAC"),
    "-fstrict-flex-arrays=3": ("-fstrict-flex-arrays", "-fstrict-flex-arrays=0", None),
}
# The check that guards each linker option, and the option that undoes it.
LINK_OPTIONS = {
    "-z,relro": ("relro", "-z,norelro"),
    "-z,now": ("bind-now", "-z,lazy"),
    "-z,noexecstack": ("noexecstack", "-z,execstack"),
    "-z,pack-relative-relocs": ("packed-relocations", "-z,nopack-relative-relocs"),
    "--as-needed": ("as-needed", "--no-as-needed"),
}
NOTHING_TO_READ = {
    "--no-copy-dt-needed-entries": "it fails a link that takes a symbol from a library's own "
    "dependency, and leaves nothing in a program that links",
}
# The check that an option kept on the command line, but undone by a later one, must fail.
UNDONE = {
    "-fstack-protector-strong": "stack-canary",
    "-fcf-protection=full": "-fcf-protection=full note",
    "-mbranch-protection=standard": "-mbranch-protection=standard note",
}
# hardening-check's findings that are taken, by the check they fail.
HARDENING_CHECK_FINDINGS = {
    "no-pie": ("pie", "not position-independent"),
    "unknown-elf": ("pie", "neither an executable nor a shared object"),
    "no-relro": ("relro", "no read-only relocations (-z relro)"),
    "no-bindnow": ("bind-now", "no immediate binding (-z now)"),
    "no-fortify-functions": ("fortify", "only unfortified libc calls: not built with _FORTIFY_SOURCE"),
}

# A buffer on the stack and a libc call that fortification checks.
PROBE = """#include <cstdio>
int main(int argc, char** argv)
{
    char text[64];
    std::snprintf(text, sizeof text, "%s %d", argv[0], argc);
    return std::puts(text) < 0;
}
"""


class Stop(Exception):
    """A tool or probe that failed, so that nothing can be told of the programs: CHECK says which."""

    def __init__(self, check, message):
        super().__init__(message)
        self.check = check


@dataclass(frozen=True)
class Build:
    """How the programs were built: the build's compiler and flags and its hardening options."""

    linking: str
    compiler: tuple
    link_flags: tuple
    compile_options: tuple
    link_options: tuple  # as CMake has them: LINKER:-z,relro
    fortify: str
    hardening_check: str
    runtime_wanted: str  # why the build links the C++ runtime on purpose, if it does

    @property
    def driver_link_options(self):
        """The link options as the compiler driver takes them."""
        return tuple(f"-Wl,{option[7:]}" if option.startswith("LINKER:") else option
                     for option in self.link_options)

    @property
    def linker_choice(self):
        return tuple(option for option in self.link_options if option.startswith(("-fuse-ld=", "-B")))

    @property
    def pie(self):
        return "-static-pie" if self.linking == "static" else "-pie"


def guard(build, option):
    """The check that guards OPTION, a hardening option the build passes, and why none does."""
    option = option.removeprefix("LINKER:")
    if option == "--as-needed" and build.linking == "static":
        return None, "no shared library to leave out"
    if option == "--as-needed" and build.runtime_wanted:
        return None, build.runtime_wanted
    if option in NOTHING_TO_READ:
        return None, NOTHING_TO_READ[option]
    if option in LINK_OPTIONS:
        return LINK_OPTIONS[option][0], None
    if option.startswith(("-f", "-m")):
        return option, None
    return None, None


class Toolchain:
    """The build's compiler, asked which options it accepts on an empty program in WORK."""

    def __init__(self, build, work):
        self.build, self.work = build, work
        self.source = work / "empty.cpp"
        self.source.write_text("int main() { return 0; }\n", encoding="utf-8")
        # Either failing would make every option look unaccepted.
        if not self.compiles_with():
            raise Stop("compile probe", "the compiler cannot compile an empty program: "
                       + " ".join(build.compiler))
        if not self.links_with():
            raise Stop("link probe", "the compiler cannot link an empty program: "
                       + " ".join(build.compiler + build.link_flags))

    # A compiler or linker that only warns about an option does not honour it.
    def compiles_with(self, *options):
        return succeeds([*self.build.compiler, "-Werror", *options, "-c", str(self.source),
                         "-o", str(self.work / "empty.o")])

    def links_with(self, *options):
        return succeeds([*self.build.compiler, *self.build.link_flags, *self.build.linker_choice,
                         "-Werror", "-Wl,--fatal-warnings", *options, str(self.source),
                         "-o", str(self.work / "empty")])

    def fortifies(self):
        """Whether the builder's flags turn the optimiser on and fortification not off."""
        macros = run([*self.build.compiler, "-E", "-dM", "-x", "c++", "/dev/null"], "toolchain")
        return (re.search(r"^#define __OPTIMIZE__ ", macros, re.M) is not None
                and re.search(r"^#define _FORTIFY_SOURCE 0$", macros, re.M) is None)


def succeeds(command):
    try:
        return subprocess.run(command, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                              check=False).returncode == 0
    except OSError as error:
        raise Stop("toolchain", f"cannot run {command[0]}: {error.strerror}") from error


def run(command, check):
    """What COMMAND writes; a COMMAND that fails stops the check named CHECK."""
    try:
        return subprocess.run(command, capture_output=True, text=True, check=True).stdout
    except OSError as error:
        raise Stop(check, f"cannot run {command[0]}: {error.strerror}") from error
    except subprocess.CalledProcessError as error:
        raise Stop(check, f"{' '.join(command)} failed: {error.stderr.strip()}") from error


def readelf(*arguments):
    return run(["readelf", "--wide", *arguments], "readelf")


DYNAMIC_ENTRY = re.compile(r"^\s*0x[0-9a-f]+\s+\((\w+)\)\s+(.*)$")
# (lld writes an alignment of 0 without its 0x.)
SEGMENT = re.compile(r"^\s+([A-Z_]+)\s+(?:0x[0-9a-f]+\s+){5}([RWE][RWE ]*?)\s+(?:0x)?[0-9a-f]+$")


@dataclass
class Executable:
    """What readelf shows of a linked program."""

    needed: list
    flags_1: set
    tags: set
    segments: dict

    @classmethod
    def read(cls, path):
        dynamic = [match.groups() for line in readelf("--dynamic", path).splitlines()
                   if (match := DYNAMIC_ENTRY.match(line))]
        segments = dict(match.groups() for line in readelf("--segments", path).splitlines()
                        if (match := SEGMENT.match(line)))
        return cls(
            needed=[value.partition("[")[2].rstrip("]") for tag, value in dynamic if tag == "NEEDED"],
            flags_1={word for tag, value in dynamic if tag == "FLAGS_1"
                     for word in value.removeprefix("Flags:").split()},
            tags={tag for tag, _ in dynamic}, segments=segments)


@dataclass
class Object:
    """What readelf shows of a compiled object: its recorded options, notes and undefined symbols."""

    recorded: list
    notes: str
    undefined: set

    def compiled_with(self, option):
        """Whether the last of the options that set what OPTION sets is OPTION: a builder's
        flags may name it before an option that undoes it."""
        name = COMPILE_OPTIONS[option][0]
        negative = f"{name[:2]}no-{name[2:]}"
        setting = [word for word in self.recorded if word == negative
                   or re.match(rf"{re.escape(name)}($|[=-])", word)]
        return bool(setting) and setting[-1] == option

    @classmethod
    def read(cls, path):
        strings = [match[1] for line in readelf("--string-dump=.GCC.command.line", path).splitlines()
                   if (match := re.match(r"^\s*\[\s*[0-9a-f]+\]\s+(.*)$", line))]
        symbols = [line.split() for line in readelf("--syms", path).splitlines()]
        return cls(recorded=[word for string in strings for word in string.split()],
                   notes=readelf("--notes", path),
                   undefined={fields[7] for fields in symbols if len(fields) >= 8 and fields[6] == "UND"})


@dataclass
class Findings:
    ran: list = field(default_factory=list)
    not_applicable: list = field(default_factory=list)
    unread: list = field(default_factory=list)  # options passed that leave nothing to read
    failures: list = field(default_factory=list)  # (check, message)

    def applies(self, check, applicable):
        (self.ran if applicable else self.not_applicable).append(check)
        return applicable

    def fail(self, check, where, what):
        self.failures.append((check, f"{where}: {check}: {what}"))


def check(build, executables, objects, work):
    """The findings of every check on EXECUTABLES and the OBJECTS they were linked from."""
    toolchain = Toolchain(build, work)
    findings = Findings()
    programs = {path: Executable.read(path) for path in executables}
    compiled = {path: Object.read(path) for path in objects}
    fortified = toolchain.fortifies()

    # --- hardening-check, on each executable.
    taken = {"pie"}
    findings.ran.append("pie")
    for name, option in (("relro", "-Wl,-z,relro"), ("bind-now", "-Wl,-z,now")):
        if findings.applies(name, toolchain.links_with(option)):
            taken.add(name)
    if findings.applies("fortify", fortified) and build.linking == "dynamic":
        taken.add("fortify")
    for line in run([build.hardening_check, "--lintian", *executables], "hardening-check").splitlines():
        finding, _, path = line.partition(":")
        name, what = HARDENING_CHECK_FINDINGS.get(finding, (None, None))
        if name in taken:
            findings.fail(name, path, f"{what} (hardening-check: {finding})")

    # --- What the linker options leave in the executables.
    findings.ran.append("pie-flag")
    for path, program in programs.items():
        if "PIE" not in program.flags_1:
            findings.fail("pie-flag", path, "no PIE flag (DF_1_PIE) in its dynamic section")
    if findings.applies("noexecstack", toolchain.links_with("-Wl,-z,noexecstack")):
        for path, program in programs.items():
            if "E" in program.segments.get("GNU_STACK", "E"):
                findings.fail("noexecstack", path, "an executable stack, or no GNU_STACK segment")
    static = build.linking == "static"
    if findings.applies("packed-relocations",
                        static and toolchain.links_with("-static-pie", "-Wl,-z,pack-relative-relocs")):
        for path, program in programs.items():
            if "RELR" not in program.tags:
                findings.fail("packed-relocations", path, "relative relocations not packed (no DT_RELR)")
    if findings.applies("static", static):
        for path, program in programs.items():
            if "INTERP" in program.segments or program.needed:
                findings.fail("static", path, "asks for an interpreter or shared libraries: "
                              + " ".join(program.needed))
    if findings.applies("as-needed", not static and not build.runtime_wanted):
        for path, program in programs.items():
            runtime = [name for name in program.needed if re.match(r"lib(stdc\+\+|m)\.so", name)]
            if runtime:
                findings.fail("as-needed", path, f"needs {' '.join(runtime)} as well")

    # --- The objects: the options each recorded, and what they leave in its code.
    for option, (_, _, mark) in COMPILE_OPTIONS.items():
        if not findings.applies(option, toolchain.compiles_with(option)):
            continue
        for path, compiled_object in compiled.items():
            if not compiled_object.compiled_with(option):
                findings.fail(option, path, f"not compiled with {option}")
        if mark and findings.applies(f"{option} note", True):
            for path, compiled_object in compiled.items():
                if mark not in compiled_object.notes:
                    findings.fail(f"{option} note", path, f"no property note '{mark}'")
    undefined = set().union(*(compiled_object.undefined for compiled_object in compiled.values()))
    canaries = {"__stack_chk_fail", "__stack_chk_fail_local"}
    if findings.applies("stack-canary", toolchain.compiles_with("-fstack-protector-strong")):
        if not undefined & canaries:
            findings.fail("stack-canary", "the objects",
                          "no function checks its stack canary (__stack_chk_fail)")
    if fortified and static:
        if not any(re.fullmatch(r"__\w+_chk", name) for name in undefined - canaries):
            findings.fail("fortify", "the objects",
                          "no fortified libc call (__*_chk): not built with _FORTIFY_SOURCE")

    # --- What the build passes must have been checked, never be "not applicable".
    for option in build.compile_options + build.link_options:
        if option.startswith(("-fuse-ld=", "-B")):
            continue
        name, why = guard(build, option)
        if why:
            findings.unread.append(f"{option.removeprefix('LINKER:')} ({why})")
        elif name is None:
            findings.fail("claimed", "the build", f"passes {option}, which no check guards")
        elif name not in findings.ran:
            findings.fail("claimed", "the build", f"passes {option}, yet its check {name} did not run")
    return findings


def report(findings):
    print(f"checks run: {' '.join(findings.ran)}")
    print(f"checks that do not apply here: {' '.join(findings.not_applicable) or 'none'}")
    print(f"passed, leaving nothing to check: {'; '.join(findings.unread) or 'none'}")


# --- The self-test: a probe built as the programs are, less one thing at a time.

def faults(build, toolchain):
    """The faults a probe is built with, each named by what it lacks or undoes."""
    listed = [f"without {option}" for option in build.compile_options]
    listed += [f"undone {option}" for option in build.compile_options if option in UNDONE]
    listed += [f"without {option.removeprefix('LINKER:')}" for option in build.link_options
               if option.removeprefix("LINKER:") in LINK_OPTIONS and guard(build, option)[0]]
    if toolchain.fortifies():
        listed.append("without _FORTIFY_SOURCE")
    listed += ["not a PIE", "a shared library"]
    if build.linking == "static":
        listed.append("linked dynamically")
    # An option the build would claim to pass where the toolchain takes no such option, so
    # that its check cannot run.
    listed += [f"claiming {option}" for option in COMPILE_OPTIONS
               if option not in build.compile_options and not toolchain.compiles_with(option)][:1]
    listed += ["a compiler that compiles nothing", "a linker that links nothing"]
    return listed


@dataclass
class Plan:
    """How a fault is made: the check that must refuse it, the probe's options, the check's build."""

    refused_by: str
    compile_less: tuple = ()
    compile_more: tuple = ()
    link_less: tuple = ()
    link_more: tuple = ()
    pie: str = ""
    claimed: tuple = ()
    compiler: tuple = ()
    link_flags: tuple = ()


def plan(build, fault):
    kind, _, option = fault.partition(" ")
    if kind == "without" and option == "_FORTIFY_SOURCE":
        return Plan("fortify", compile_less=(f"-D{build.fortify}",), compile_more=("-U_FORTIFY_SOURCE",))
    if kind == "without" and option in build.compile_options:
        return Plan(option, compile_less=(option,), compile_more=(COMPILE_OPTIONS[option][1],))
    if kind == "without" and f"LINKER:{option}" in build.link_options:
        return Plan(guard(build, option)[0], link_less=(f"-Wl,{option}",),
                    link_more=(f"-Wl,{LINK_OPTIONS[option][1]}",))
    if kind == "undone" and option in UNDONE:
        return Plan(UNDONE[option], compile_more=(COMPILE_OPTIONS[option][1],))
    if kind == "claiming":
        return Plan("claimed", claimed=(option,))
    named = {
        "not a PIE": Plan("pie", pie="-static" if build.linking == "static" else "-no-pie"),
        # Position-independent code, which a shared library needs where the sanitizers'
        # instrumentation reads their globals.
        "a shared library": Plan("pie-flag", compile_more=("-fPIC",), pie="-shared"),
        "linked dynamically": Plan("static", pie="-pie"),
        "a compiler that compiles nothing": Plan("compile probe", compiler=("-fno-such-option",)),
        "a linker that links nothing": Plan("link probe", link_flags=("-Wl,--no-such-option",)),
    }
    if fault not in named:
        raise Stop("self-test", f"no such fault for this build: {fault}")
    return named[fault]


def probe_findings(build, work, fault_plan):
    """The check's findings on the probe built as FAULT_PLAN says; a stop is one finding."""
    source = work / "probe.cpp"
    source.write_text(PROBE, encoding="utf-8")
    fortify = (f"-D{build.fortify}",) if build.fortify else ()
    compile_options = [option for option in build.compile_options + fortify
                       if option not in fault_plan.compile_less]
    link_options = [option for option in build.driver_link_options if option not in fault_plan.link_less]
    run([*build.compiler, "-fPIE", "-frecord-gcc-switches", *compile_options, *fault_plan.compile_more,
         "-c", str(source), "-o", str(work / "probe.o")], "probe")
    run([*build.compiler, *build.link_flags, fault_plan.pie or build.pie, *link_options,
         *fault_plan.link_more, str(work / "probe.o"), "-o", str(work / "probe")], "probe")
    checked = Build(build.linking, build.compiler + fault_plan.compiler, build.link_flags + fault_plan.link_flags,
                    build.compile_options + fault_plan.claimed, build.link_options, build.fortify,
                    build.hardening_check, build.runtime_wanted)
    (work / "check").mkdir()
    try:
        return check(checked, [str(work / "probe")], [str(work / "probe.o")], work / "check")
    except Stop as stop:
        if stop.check == "probe":
            raise
        findings = Findings()
        findings.failures.append((stop.check, f"stopped: {stop}"))
        return findings


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--linking", choices=("static", "dynamic"), required=True)
    parser.add_argument("--compiler", required=True, help="the compiler and the builder's flags")
    parser.add_argument("--link-flags", default="", help="the builder's link flags")
    parser.add_argument("--compile-options", default="", help="the build's compile hardening options")
    parser.add_argument("--link-options", default="",
                        help="the build's link hardening options, as CMake has them (LINKER:-z,now)")
    parser.add_argument("--fortify", default="", help="the _FORTIFY_SOURCE definition the build adds")
    parser.add_argument("--hardening-check", default="hardening-check", help="devscripts' hardening-check")
    parser.add_argument("--c++-runtime", dest="runtime_wanted", default="",
                        help="why the build links the C++ runtime on purpose, if it does")
    commands = parser.add_subparsers(dest="command", required=True)
    checked = commands.add_parser("check")
    checked.add_argument("executables", nargs="+")
    checked.add_argument("--objects", nargs="+", required=True)
    commands.add_parser("faults")
    commands.add_parser("passes")
    commands.add_parser("refuses").add_argument("fault")
    arguments = parser.parse_args()
    build = Build(arguments.linking, tuple(arguments.compiler.split()), tuple(arguments.link_flags.split()),
                  tuple(arguments.compile_options.split()), tuple(arguments.link_options.split()),
                  arguments.fortify, arguments.hardening_check, arguments.runtime_wanted)

    with tempfile.TemporaryDirectory() as folder:
        work = Path(folder)
        try:
            if arguments.command == "faults":
                print("\n".join(faults(build, Toolchain(build, work))))
                return 0
            if arguments.command == "check":
                findings = check(build, arguments.executables, arguments.objects, work)
                print(f"hardening ({build.linking}): {' '.join(arguments.executables)}; "
                      f"{len(arguments.objects)} objects")
            elif arguments.command == "passes":
                findings = probe_findings(build, work, Plan(""))
                print("a probe built as the programs are")
            else:
                fault_plan = plan(build, arguments.fault)
                findings = probe_findings(build, work, fault_plan)
                said = [message for name, message in findings.failures if name == fault_plan.refused_by]
                if said:
                    print(f"{arguments.fault}: refused by {fault_plan.refused_by}: {said[0]}")
                    return 0
                report(findings)
                for _, message in findings.failures:
                    print(message, file=sys.stderr)
                print(f"hardening self-test: {arguments.fault}: not refused by the check "
                      f"{fault_plan.refused_by}", file=sys.stderr)
                return 1
        except Stop as stop:
            print(f"hardening: {stop}", file=sys.stderr)
            return 1
    report(findings)
    for _, message in findings.failures:
        print(message, file=sys.stderr)
    return 1 if findings.failures else 0


if __name__ == "__main__":
    sys.exit(main())
