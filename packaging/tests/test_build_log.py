"""packaging/build-log.py on sbuild logs shaped as sbuild 0.85 writes them: the warnings of a
build each named, the notes every build prints let pass, a log without its build refused, a
failed build's cause in the failing tool's words, apt's fetch failures told apart, a compile
line's flags judged."""

import re
import subprocess
from pathlib import Path

import pytest
from fixtures import refused

BUILD_LOG = Path(__file__).resolve().parents[1] / "build-log.py"
RULE = "+" + "-" * 78 + "+"


def box(title):
    return [RULE, f"| {title:<76} |", RULE, "", ""]


def step(title, lines):
    return [title, "-" * len(title), "", *lines, ""]


def sbuild_log(build, lintian=(), autopkgtest=(), summary=("Status: successful",), marker=True):
    """An sbuild log whose dpkg-buildpackage step prints BUILD (a string of lines)."""
    dpkg_buildpackage = ["dpkg-buildpackage: info: source package paytools"] if marker else []
    lines = [
        "sbuild (Debian sbuild) 0.85.0 (04 January 2023) on builder", "",
        *box("Build"),
        *step("Unpack source", ["dpkg-source: warning: extracting unsigned source package (paytools_1.0.0-1.dsc)",
                                "dpkg-source: info: extracting paytools in /<<PKGBUILDDIR>>"]),
        *step("dpkg-buildpackage", [
            "Command: dpkg-buildpackage --sanitize-env -us -uc -b -rfakeroot -j2", *dpkg_buildpackage,
            "dpkg-buildpackage: info: host architecture amd64", " debian/rules binary", *build.splitlines(),
            "dpkg-deb: building package 'paytools' in '../paytools_1.0.0-1_amd64.deb'.",
            " dpkg-genchanges --build=binary -O../paytools_1.0.0-1_amd64.changes"]),
        *box("Package contents"),
        *step("lintian", ["Running lintian...", *lintian, ""]),
        *box("Post Build"),
        *step("autopkgtest", ["autopkgtest [22:25:02]: starting date and time: 2027-01-04 22:25:02+0000", *autopkgtest]),
        *box("Summary"),
        *summary, "-" * 80, "Finished at 2027-01-04T22:24:46Z",
    ]
    return "\n".join(lines) + "\n"


def run(tmp_path, *arguments, text):
    log = tmp_path / "paytools_1.0.0-1_amd64.build"
    log.write_text(text)
    done = subprocess.run([BUILD_LOG, arguments[0], log, *arguments[1:]], capture_output=True, text=True)
    return done, log


CMAKE_UNUSED = """CMake Warning:
  Manually-specified variables were not used by the project:

    CMAKE_EXPORT_NO_PACKAGE_REGISTRY
    FETCHCONTENT_FULLY_DISCONNECTED

"""


@pytest.mark.parametrize("build, warnings", [
    pytest.param("""CMake Warning at CMakeLists.txt:12 (message):
  The tests' emulator was not found

""", ["CMake Warning at CMakeLists.txt:12 (message): The tests' emulator was not found"], id="cmake-warning-at"),
    pytest.param("""CMake Warning (dev) at CMakeLists.txt:3 (project):
  Policy CMP0048 is not set: project() command manages VERSION variables.
This warning is for project developers.  Use -Wno-dev to suppress it.
""", ["CMake Warning (dev) at CMakeLists.txt:3 (project): Policy CMP0048 is not set: project() command manages VERSION variables."],
        id="cmake-dev-warning"),
    pytest.param("""CMake Warning (dev) in tests/CMakeLists.txt:
  A logical block opening on the line above is not closed.
""", ["CMake Warning (dev) in tests/CMakeLists.txt: A logical block opening on the line above is not closed."],
        id="cmake-dev-warning-in"),
    pytest.param("""CMake Deprecation Warning at CMakeLists.txt:1 (cmake_minimum_required):
  Compatibility with CMake < 3.5 will be removed from a future version of CMake.
""", ["CMake Deprecation Warning at CMakeLists.txt:1 (cmake_minimum_required): Compatibility with CMake < 3.5 will be removed from a future version of CMake."],
        id="cmake-deprecation-warning"),
    pytest.param("""CMake Warning:
  Ignoring extra path from command line:

   ".."
""", ["CMake Warning: Ignoring extra path from command line:"], id="cmake-warning-other-than-dh's"),
    pytest.param(CMAKE_UNUSED + "CMake Warning at CMakeLists.txt:40 (message):\n  No man\n",
                 ["CMake Warning at CMakeLists.txt:40 (message): No man"], id="cmake-warning-after-dh's-block"),
    pytest.param("/<<PKGBUILDDIR>>/paycalc/main.cpp:10:9: warning: unused variable 'x' [-Wunused-variable]\n"
                 "   10 |     int x;\n",
                 ["/<<PKGBUILDDIR>>/paycalc/main.cpp:10:9: warning: unused variable 'x' [-Wunused-variable]"], id="gcc"),
    pytest.param("main.cpp:3:1: \x1b[01;35m\x1b[Kwarning: \x1b[m\x1b[Kno return statement [-Wreturn-type]\n",
                 ["main.cpp:3:1: warning: no return statement [-Wreturn-type]"], id="gcc-coloured"),
    pytest.param('<command-line>: warning: "_FORTIFY_SOURCE" redefined\n',
                 ['<command-line>: warning: "_FORTIFY_SOURCE" redefined'], id="gcc-macro-redefined"),
    pytest.param("clang++: warning: argument unused during compilation: '-fcf-protection=full'\n1 warning generated.\n",
                 ["clang++: warning: argument unused during compilation: '-fcf-protection=full'", "1 warning generated."],
                 id="clang"),
    pytest.param("/usr/bin/ld: warning: main.o: missing .note.GNU-stack section implies executable stack\n",
                 ["/usr/bin/ld: warning: main.o: missing .note.GNU-stack section implies executable stack"], id="ld"),
    pytest.param("dh_missing: warning: usr/bin/extra exists in debian/tmp but is not installed to anywhere\n"
                 "dpkg-shlibdeps: warning: binaries to analyze should already be installed in their package's directory\n",
                 ["dh_missing: warning: usr/bin/extra exists in debian/tmp but is not installed to anywhere",
                  "dpkg-shlibdeps: warning: binaries to analyze should already be installed in their package's directory"],
                 id="debhelper-and-dpkg"),
    pytest.param("make[2]: warning: jobserver unavailable: using -j1.  Add '+' to parent make rule.\n",
                 ["make[2]: warning: jobserver unavailable: using -j1.  Add '+' to parent make rule."], id="make"),
    pytest.param(CMAKE_UNUSED, [], id="dh's-unused-variables-allowed"),
    pytest.param("dpkg-architecture: warning: specified GNU system type aarch64-linux-gnu does not match CC system type"
                 " x86_64-linux-gnu, try setting a correct CC environment variable\n", [], id="cross-note-allowed"),
    pytest.param("dpkg-source: warning: extracting unsigned source package (paytools_1.0.0-1.dsc)\n"
                 "   dh_auto_build -O--buildsystem=cmake\n", [], id="unsigned-note-allowed"),
])
def test_the_build_warnings_each_named(tmp_path, build, warnings):
    done, log = run(tmp_path, "warnings", text=sbuild_log(build))
    assert done.returncode == (1 if warnings else 0), done.stderr
    lines = log.read_text().splitlines()
    said = []
    for line in done.stderr.splitlines():
        assert line.startswith(f"build-log: {log}:")
        number, warning = line.removeprefix(f"build-log: {log}:").split(": ", 1)
        # Each named by its line of the log, escape sequences and all.
        assert warning.startswith(re.sub("\x1b\\[[0-9;]*[mK]", "", lines[int(number) - 1]))
        said.append(warning)
    assert said == warnings
    assert done.stdout == "Status: successful\n"


def test_a_warning_of_lintian_or_autopkgtest_is_theirs(tmp_path):
    done, _ = run(tmp_path, "warnings", text=sbuild_log(
        "", lintian=["W: paytools: some-tag"], autopkgtest=["dpkg-source: warning: something of the testbed's"]))
    assert (done.returncode, done.stderr) == (0, "")


@pytest.mark.parametrize("text, refusal", [
    (sbuild_log("", marker=False), "its Build part has no output of dpkg-buildpackage: the build was not logged"),
    ("\n".join(sbuild_log("main.cpp:1:1: warning: oops").splitlines()[:2]) + "\n",
     "no Build part: not an sbuild log, or one cut short before the build"),
], ids=["no-dpkg-buildpackage-marker", "no-build-part"])
def test_a_log_without_its_build_is_refused(tmp_path, text, refusal):
    done, log = run(tmp_path, "warnings", text=text)
    refused(done, f"build-log: {log}: {refusal}", alone=True)


def test_an_unreadable_log_is_refused(tmp_path):
    done = subprocess.run([BUILD_LOG, "warnings", tmp_path / "none.build"], capture_output=True, text=True)
    refused(done, f"build-log: {tmp_path / 'none.build'}: No such file or directory", alone=True)


@pytest.mark.parametrize("summary, said, closing", [
    (["Lintian: fail", "Status: successful"], ["E: paytools: some-error-tag", "W: paytools: some-warning-tag", "I: Lintian run failed."],
     "lintian failed: its tags above, the whole log in {log}"),
    (["Autopkgtest: fail", "Lintian: pass", "Status: successful"], ["programs             FAIL non-zero exit status 1"],
     "autopkgtest failed: its output above, the whole log in {log}"),
    (["Fail-Stage: build", "Status: attempted"], ["Finished at 2027-01-04T22:24:46Z"],
     "failed, exit status 3: the whole log in {log}"),
], ids=["lintian", "autopkgtest", "build"])
def test_a_failed_build_shows_its_cause(tmp_path, summary, said, closing):
    text = sbuild_log("", lintian=["E: paytools: some-error-tag", "W: paytools: some-warning-tag", "I: Lintian run failed."],
                      autopkgtest=["programs             FAIL non-zero exit status 1"], summary=summary)
    done, log = run(tmp_path, "cause", "3", text=text)
    assert done.returncode == 0
    *shown, last = done.stderr.splitlines()
    assert shown[-len(said):] == said and last == "build-log: " + closing.format(log=log)
    if summary[0] == "Lintian: fail":
        assert shown == said
    assert sorted(done.stdout.splitlines()) == sorted(line for line in summary if not line.startswith("Fail-Stage"))


@pytest.mark.parametrize("line, failed", [
    ("E: Failed to fetch http://deb.debian.org/debian/pool/main/c/cmake/cmake_3.25.1-1_amd64.deb  Hash Sum mismatch", True),
    ("E: Unable to correct problems, you have held broken packages.", False),
])
def test_a_fetch_failure_is_told_apart(tmp_path, line, failed):
    done, _ = run(tmp_path, "fetch-failed", text=sbuild_log(line + "\n"))
    assert done.returncode == (0 if failed else 1)
    assert done.stderr == (line + "\n" if failed else "")


NOOPT = ("cd /<<PKGBUILDDIR>>/obj-x86_64-linux-gnu/paycalc && /usr/bin/c++ -I/<<PKGBUILDDIR>>/paycalc -g -O0 -Wformat"
         " -o CMakeFiles/paycalc.dir/main.cpp.o -c /<<PKGBUILDDIR>>/paycalc/main.cpp\n")
LEVEL_2 = ("/usr/bin/aarch64-linux-gnu-g++ -g -O2 -D_FORTIFY_SOURCE=3 -U_FORTIFY_SOURCE -D_FORTIFY_SOURCE=2"
           " -c /<<PKGBUILDDIR>>/paycalc/main.cpp\n")


@pytest.mark.parametrize("build, flags, faults", [
    (NOOPT, ["-U_FORTIFY_SOURCE", "-O0"], []),
    (LEVEL_2, ["-D_FORTIFY_SOURCE=2", "-O2"], []),
    (LEVEL_2, [], []),
    (NOOPT, ["-D_FORTIFY_SOURCE=2", "-O2"], ["its fortification is not named, not -D_FORTIFY_SOURCE=2",
                                             "its optimisation is -O0, not -O2"]),
    (LEVEL_2, ["-U_FORTIFY_SOURCE"], ["its fortification is -D_FORTIFY_SOURCE=2, not -U_FORTIFY_SOURCE"]),
], ids=["noopt", "builder-level-2-last-wins", "any-flags", "other-flags", "fortified-not-off"])
def test_the_compile_line_has_the_flags_asked_for(tmp_path, build, flags, faults):
    done, log = run(tmp_path, "compiled", "paycalc/main.cpp", *flags, text=sbuild_log(build))
    assert done.returncode == (1 if faults else 0), done.stderr
    assert done.stderr.splitlines() == [f"build-log: {log}: paycalc/main.cpp: {fault}" for fault in faults]
    assert "-c /<<PKGBUILDDIR>>/paycalc/main.cpp" in done.stdout


@pytest.mark.parametrize("build, arguments, refusal", [
    ("/usr/bin/c++ -O2 -c /<<PKGBUILDDIR>>/greeter/main.cpp\n", ["paycalc/main.cpp"], "its Build part compiles no paycalc/main.cpp"),
    ("/usr/bin/c++ -O2 -E /<<PKGBUILDDIR>>/paycalc/main.cpp\n", ["paycalc/main.cpp"], "its Build part compiles no paycalc/main.cpp"),
    (NOOPT, ["paycalc/main.cpp", "-Wall"], "-Wall is not a flag of a kind it reads (fortification, optimisation)"),
], ids=["another-file", "not-compiled", "unknown-flag"])
def test_a_compile_line_it_cannot_judge_is_refused(tmp_path, build, arguments, refusal):
    done, log = run(tmp_path, "compiled", *arguments, text=sbuild_log(build))
    refused(done, f"build-log: {log}: {refusal}", alone=True)
