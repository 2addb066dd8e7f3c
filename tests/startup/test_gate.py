"""bench/startup.py --check, the start-up gate, as CI runs it: on planted build folders, each
a tiny static or dynamic build (BUILD_DIR/paycalc/paycalc ..., BUILD_DIR/bench/startup_floor,
no CMake) whose programs are empty but for one fault, refused by its message with exit status
1; the same builds without a fault, and the checkout's static build, pass."""

import os
import shutil
import subprocess
from pathlib import Path

import pytest

CHECKOUT = Path(__file__).resolve().parents[2]
STARTUP = CHECKOUT / "bench" / "startup.py"
PROGRAMS = ("paycalc", "themecue", "greeter")

SOURCES = {
    "empty": "int main() { return 0; }\n",
    "crash": "#include <csignal>\nint main() { return std::raise(SIGSEGV); }\n",
    # About 100,000 instructions: several times the floor's.
    "busy": "int main() { for (volatile int i = 0; i < 20000; i = i + 1) {} return 0; }\n",
    # 200 KiB of the file, mapped but never read: the size alone grows.
    "large": "static const volatile char big[200 * 1024] = {1};\nint main() { return big[0] - 1; }\n",
    # Crashes where the caller's environment reaches it (gate() sets CALLERS_OWN).
    "environment": "#include <csignal>\n#include <cstdlib>\n"
                   "int main() { return std::getenv(\"CALLERS_OWN\") ? std::raise(SIGSEGV) : 0; }\n",
    # 2 MiB written, page by page: peak memory alone grows.
    "memory": "static char heap[2 << 20];\n"
              "int main() { for (unsigned i = 0; i < sizeof heap; i += 4096) ((volatile char*)heap)[i] = 1; }\n",
}
LINKING = {"static": ["-static-pie"], "dynamic": ["-pie"]}

# A valgrind that measures nothing, and one that measures but exits otherwise than the program.
SILENT_VALGRIND = "#!/bin/sh\nexit 0\n"
FAILING_VALGRIND = f'#!/bin/sh\n"{shutil.which("valgrind")}" "$@"\nexit 3\n'

# id: the build's linking, paycalc's source and extra link options, a valgrind put first on
# PATH, and what must be said: nothing for a pass; a limit paycalc's row must name (after
# "TOO COSTLY:"); or the refusal's line.
CASES = {
    "static sound": ("static", "empty", [], None, None),
    "dynamic sound": ("dynamic", "empty", [], None, None),
    "caller's environment kept out": ("static", "environment", [], None, None),
    "crashes": ("static", "crash", [], None, ("refusal", "/paycalc/paycalc crashed with input 500:")),
    "static, instructions": ("static", "busy", [], None, ("limit", " instructions>1.25x floor")),
    "static, memory": ("static", "memory", [], None, ("limit", " memory>1.25x floor")),
    "size": ("static", "large", [], None, ("limit", " size>760KiB")),
    "dynamic, instructions": ("dynamic", "busy", [], None, ("limit", " instructions>1.15x true")),
    "needs libdl": ("dynamic", "empty", ["-Wl,--push-state,--no-as-needed,-l:libdl.so.2,--pop-state"], None,
                   ("limit", " needs: libdl.so.2 libc.so.6")),
    "valgrind writes no count": ("static", "empty", [], SILENT_VALGRIND, (
        "refusal", "startup: valgrind did not measure true: exit status 0 (the program's own: 0), "
        "read as a positive number: ''. It said:")),
    "valgrind exits otherwise": ("static", "empty", [], FAILING_VALGRIND, (
        "refusal", "startup: valgrind did not measure true: exit status 3 (the program's own: 0)")),
}


@pytest.fixture(scope="session")
def compiled(tmp_path_factory):
    """compiled(SOURCE, LINKING, OPTIONS): a program built from SOURCES[SOURCE], once a session."""
    folder = tmp_path_factory.mktemp("compiled")
    made = {}

    def compile_(source, linking, options=()):
        key = (source, linking, tuple(options))
        if key not in made:
            made[key] = folder / f"{source}-{linking}-{len(made)}"
            source_file = folder / f"{source}.cpp"
            source_file.write_text(SOURCES[source], encoding="utf-8")
            subprocess.run(["g++", "-O2", *LINKING[linking], str(source_file), *options, "-o", str(made[key])],
                           check=True)
        return made[key]

    return compile_


def plant(build_dir, compiled, linking, programs):
    """A build folder of PROGRAMS (name: executable) and an empty floor, linked as LINKING."""
    for name, path in {**programs, "bench/startup_floor": compiled("empty", linking)}.items():
        where = build_dir / (name if "/" in name else f"{name}/{name}")
        where.parent.mkdir(parents=True, exist_ok=True)
        shutil.copy2(path, where)


def gate(build_dir, path_first=None, cwd=None):
    environment = dict(os.environ, CALLERS_OWN="1")
    if path_first:
        environment["PATH"] = f"{path_first}:{environment['PATH']}"
    return subprocess.run([STARTUP, "--check", str(build_dir)], capture_output=True, text=True, env=environment,
                          cwd=cwd, check=False)


@pytest.mark.parametrize("case", CASES, ids=list(CASES))
def test_gate(case, tmp_path, compiled):
    linking, source, options, valgrind, said = CASES[case]
    programs = {name: compiled("empty", linking) for name in PROGRAMS}
    programs["paycalc"] = compiled(source, linking, options)
    plant(tmp_path / "build", compiled, linking, programs)
    tools = None
    if valgrind:
        tools = tmp_path / "bin"
        tools.mkdir()
        (tools / "valgrind").write_text(valgrind, encoding="utf-8")
        (tools / "valgrind").chmod(0o755)

    done = gate(tmp_path / "build", tools)
    assert f"Build:   {tmp_path / 'build'}, {linking} executables" in done.stdout
    if said is None:
        assert (done.returncode, done.stderr) == (0, ""), done.stdout
        assert "TOO COSTLY" not in done.stdout
        return
    kind, text = said
    assert done.returncode == 1, done.stdout + done.stderr
    if kind == "limit":
        row = next(line for line in done.stdout.splitlines() if line.startswith("paycalc "))
        assert text in row.partition("  TOO COSTLY:")[2], done.stdout
        assert done.stderr == "startup: a program exceeds a start-up limit (see above)\n"
    else:
        assert text in done.stderr.splitlines()[0], done.stderr


@pytest.mark.parametrize("missing, said", [
    ("greeter/greeter", "greeter/greeter not found; build first"),
    ("bench/startup_floor", "bench/startup_floor not found, and {build} is no CMake build folder to build it in"),
])
def test_missing(missing, said, tmp_path, compiled):
    build = tmp_path / "build"
    plant(build, compiled, "static", {name: compiled("empty", "static") for name in PROGRAMS})
    (build / missing).unlink()
    done = gate(build)
    assert (done.returncode, done.stdout) == (1, "")
    assert done.stderr == f"startup: {build}/{said.format(build=build)}\n"


def test_the_static_build_passes():
    """The checkout's own static build, its floor built by CMake."""
    assert (CHECKOUT / "build/static/CMakeCache.txt").is_file(), "build first: cmake --workflow --preset static"
    done = gate("build/static", cwd=CHECKOUT)
    assert (done.returncode, done.stderr) == (0, ""), done.stdout
    assert "Build:   build/static, static executables" in done.stdout
