"""The developer scripts' builds: each has a directory of its own, and the demo refuses a taken
port before it builds anything. The scripts run with stand-ins for cmake, ninja and ctest that
record how they were called and stop the script, so nothing is built (and a dpkg-query that
finds every package installed). PELK_SOURCE_DIR is the source tree."""

import ast
import importlib.util
import os
import re
import socket
import subprocess
import sys
import time
from pathlib import Path

import pytest

from doc_examples import markdown_examples

SOURCE = Path(os.environ["PELK_SOURCE_DIR"])

STAND_IN = """#!/bin/sh
echo "$(basename "$0") $*" >> {log}
exit 1
"""


@pytest.fixture
def recorded(tmp_path):
    """A PATH whose cmake, ninja and ctest record their arguments; returns (env, read_calls)."""
    log = tmp_path / "calls.log"
    bin_dir = tmp_path / "bin"
    bin_dir.mkdir()
    for tool in ("cmake", "ninja", "ctest"):
        (bin_dir / tool).write_text(STAND_IN.format(log=log))
        (bin_dir / tool).chmod(0o755)
    # scripts/setup finds every package installed, so no test run installs one.
    (bin_dir / "dpkg-query").write_text("#!/bin/sh\necho 'install ok installed'\n")
    (bin_dir / "dpkg-query").chmod(0o755)
    env = {**os.environ, "PATH": f"{bin_dir}:/usr/bin:/bin"}
    return env, lambda: log.read_text().splitlines() if log.exists() else []


def run_script(env, *argv):
    return subprocess.run([str(SOURCE / "scripts" / argv[0]), *argv[1:]], env=env,
                          capture_output=True, text=True, timeout=120, cwd=SOURCE)


def build_dirs(calls):
    return [m.group(1) for call in calls if (m := re.search(r"(?:^| )-B (\S+)", call))]


def test_the_demo_refuses_a_taken_port_before_building(recorded):
    env, calls = recorded
    address = "127.161.2.1"
    with socket.create_server((address, 3000)) as taken:
        taken.listen()
        result = run_script(env, "demo", address)
    assert result.returncode == 1, result.stdout + result.stderr
    assert f"port 3000 on {address} is taken" in result.stderr
    assert calls() == [], f"the demo built before it checked the port: {calls()}"


def readme_release_dir():
    for example in markdown_examples(SOURCE / "README.md"):
        if "-DCMAKE_BUILD_TYPE=Release" in example.text and "build-deb" not in example.text:
            return re.search(r"-B (\S+)", example.text).group(1)
    raise AssertionError("the README shows no Release build")


def test_every_script_and_the_readme_release_build_use_their_own_directory(recorded):
    env, calls = recorded
    used = {}
    for argv in (("test",), ("test", "--sanitize", "address,undefined"),
                 ("test", "--sanitize", "address,undefined", "--compiler", "gcc"),
                 ("test", "--sanitize", "thread"), ("demo", "127.161.2.2")):
        before = len(calls())
        run_script(env, *argv)
        dirs = build_dirs(calls()[before:])
        assert dirs, f"scripts/{' '.join(argv)} configured no build: {calls()[before:]}"
        used[" ".join(argv)] = dirs[0]
    used["the README's Release build"] = readme_release_dir()
    used["a developer's own build"] = "build"
    by_dir = {}
    for who, directory in used.items():
        by_dir.setdefault(directory, []).append(who)
    shared = {d: who for d, who in by_dir.items() if len(who) > 1}
    assert not shared, f"builds that share a directory and so rebuild each other: {shared}"


def ci_copy(tmp_path, failing=""):
    """.ci/run in a tree of its own whose scripts and build tools only record their calls;
    `failing` names a script that fails."""
    root = tmp_path / "tree"
    (root / ".ci").mkdir(parents=True)
    (root / "scripts").mkdir()
    (root / ".ci" / "run").write_text((SOURCE / ".ci" / "run").read_text())
    (root / ".ci" / "run").chmod(0o755)
    bin_dir = tmp_path / "bin"
    bin_dir.mkdir()
    for path, status in ((root / "scripts" / "test", 0), (root / "scripts" / "fuzz", 0),
                         (bin_dir / "cmake", 0)):
        if path.name == failing:
            status = 1
        path.write_text(f"#!/bin/sh\necho \"{path.name} $*\" >> {tmp_path}/calls.log\n"
                        f"exit {status}\n")
        path.chmod(0o755)
    env = {**os.environ, "PATH": f"{bin_dir}:/usr/bin:/bin"}
    return root, env


CI_PHASES = ["tests (gcc, warnings as errors)", "tests under ASan and UBSan",
             "tests under ASan and UBSan, gcc", "tests under TSan",
             "Release build, gcc", "Release build, clang", "library alone", "fuzzing"]


def test_ci_prints_each_phase_time_and_a_table_of_them(tmp_path):
    root, env = ci_copy(tmp_path)
    result = subprocess.run([str(root / ".ci" / "run")], env=env, capture_output=True,
                            text=True, timeout=60)
    assert result.returncode == 0, result.stdout + result.stderr
    for phase in CI_PHASES:
        assert re.search(rf"^== {re.escape(phase)}: \d+ s$", result.stdout, re.M), (
            f"no time printed for {phase}:\n{result.stdout}")
    table = result.stdout.split("== phase times\n", 1)[1]
    assert [line.rsplit(None, 2)[0].strip() for line in table.splitlines()] == [
        *CI_PHASES, "whole run"], table


def test_ci_names_the_phase_that_failed_and_still_prints_the_times(tmp_path):
    root, env = ci_copy(tmp_path, failing="fuzz")
    result = subprocess.run([str(root / ".ci" / "run")], env=env, capture_output=True,
                            text=True, timeout=60)
    assert result.returncode == 1
    assert "== failed in: fuzzing" in result.stderr
    table = result.stdout.split("== phase times\n", 1)[1]
    assert "library alone" in table
    assert re.search(r"^  fuzzing +\d+ s \(failed\)$", table, re.M), table


@pytest.fixture
def package_manager(tmp_path):
    """A tree with the package manager's lock files, a PATH whose dpkg-query finds nothing
    installed and whose apt-get (and sudo) only record their calls; returns (env, root, calls)."""
    root = tmp_path / "root"
    for lock in ("var/lib/dpkg/lock-frontend", "var/lib/dpkg/lock", "var/lib/apt/lists/lock"):
        (root / lock).parent.mkdir(parents=True, exist_ok=True)
        (root / lock).touch()
    log = tmp_path / "apt.log"
    bin_dir = tmp_path / "bin"
    bin_dir.mkdir()
    tools = {"dpkg-query": "exit 1\n", "sudo": 'exec "$@"\n',
             "apt-get": f'echo "apt-get $*" >> {log}\n',
             **{tool: STAND_IN.format(log=tmp_path / "build.log").split("\n", 1)[1]
                for tool in ("cmake", "ninja", "ctest")}}
    for tool, body in tools.items():
        (bin_dir / tool).write_text("#!/bin/sh\n" + body)
        (bin_dir / tool).chmod(0o755)
    env = {**os.environ, "PATH": f"{bin_dir}:/usr/bin:/bin", "PELK_PACKAGE_ROOT": str(root)}
    return env, root, lambda: log.read_text().splitlines() if log.exists() else []


@pytest.mark.parametrize("argv", [("setup",), ("test",), ("demo", "127.175.1.1")],
                         ids=lambda argv: argv[0])
def test_the_scripts_wait_for_a_held_package_lock_and_say_so(package_manager, argv):
    env, root, apt_calls = package_manager
    # Held the way unattended upgrades hold it after boot, released after a while.
    holder = subprocess.Popen(["flock", str(root / "var/lib/dpkg/lock-frontend"), "sleep", "3"])
    try:
        deadline = time.monotonic() + 10
        while not any(f" {holder.pid} " in line for line in Path("/proc/locks").open()):
            assert time.monotonic() < deadline, "flock never took the lock"
            time.sleep(0.05)
        result = run_script(env, *argv)
        released = holder.poll() is not None
    finally:
        holder.kill()
        holder.wait()
    assert re.search(r"setup: waiting for the package manager's lock: "
                     rf"/var/lib/dpkg/lock-frontend is held by process {holder.pid} \(flock\)",
                     result.stderr), result.stdout + result.stderr
    assert released, "apt-get ran while the lock was still held"
    calls = apt_calls()
    assert [c.split()[3] for c in calls] == ["update", "install"], calls
    assert all(c.startswith("apt-get -o DPkg::Lock::Timeout=") for c in calls), calls


def setup_packages():
    text = (SOURCE / "scripts" / "setup").read_text()
    return set(re.search(r"^packages=\((.*?)^\)", text, re.S | re.M).group(1).split())


def imported_modules():
    """Each top-level module the project's Python code imports, with one file importing it."""
    modules = {}
    for path in sorted(SOURCE.rglob("*.py")):
        if any(part.startswith(("build", ".")) for part in path.relative_to(SOURCE).parts):
            continue
        for node in ast.walk(ast.parse(path.read_text(), str(path))):
            if isinstance(node, ast.Import):
                names = [alias.name for alias in node.names]
            elif isinstance(node, ast.ImportFrom) and node.level == 0:
                names = [node.module]
            else:
                continue
            for name in names:
                modules.setdefault(name.split(".")[0], path.relative_to(SOURCE))
    return modules


def owning_packages(path):
    result = subprocess.run(["dpkg-query", "-S", path], capture_output=True, text=True)
    owners = result.stdout.splitlines()[0].rsplit(": ", 1)[0] if result.returncode == 0 else ""
    return {owner.strip().split(":")[0] for owner in owners.split(",") if owner.strip()}


def depends(package):
    result = subprocess.run(["dpkg-query", "-W", "-f=${Depends}", package], capture_output=True,
                            text=True)
    return {re.split(r"[\s:(]", item.strip())[0] for item in re.split(r"[,|]", result.stdout)}


def test_setup_names_the_package_of_every_python_module_imported():
    # A module that is only there because another package happens to depend on it breaks the
    # first time that dependency changes; setup names each one. A listed metapackage counts for
    # the flavour it installs (python3-h5py for python3-h5py-serial).
    listed = setup_packages()
    flavours = {flavour for package in listed for flavour in depends(package)
                if flavour.startswith(f"{package}-")}
    local = {p.stem for p in SOURCE.rglob("*.py")} | {p.name for p in SOURCE.rglob("*") if p.is_dir()}
    unlisted = []
    for module, importer in imported_modules().items():
        if module in sys.stdlib_module_names or module in local or module.startswith("_"):
            continue
        spec = importlib.util.find_spec(module)
        if spec is None or spec.origin is None:
            unlisted.append(f"{module} (imported by {importer}): not installed")
            continue
        where = spec.submodule_search_locations[0] if spec.submodule_search_locations else spec.origin
        owners = owning_packages(where)
        if not any(o in listed or o in flavours for o in owners):
            unlisted.append(f"{module} (imported by {importer}): from {sorted(owners) or 'no package'}")
    assert unlisted == [], "scripts/setup does not name: " + "; ".join(unlisted)
