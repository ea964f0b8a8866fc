"""Runs one documentation example against simulated hubs on test addresses.

An example runs as written but for its addresses: 127.0.0.1 (the programs' default, written or
not) and every 192.168.x.x address, the hubs of a reader's network, become the address of the
example's hub; every other 127.x.y.z address becomes an address of its own. The programs are
found as the documentation names them: `qelta`, `qelta-hub`, `qelta-proxy` on PATH and
`build/tools/<dir>/<program>` are this build's, through small wrappers that give the hub's
address to a program called without one; `build/` and `build-release/` in the working
directory are this build tree, `tools/` and `python/` the source tree's. HOME is an empty
directory of the example's own, EDITOR an editor that changes nothing, python3 Debian's
/usr/bin/python3 with the build's package on PYTHONPATH. The files examples open are made
first: `session.pcapng`, a session recorded through qelta-proxy.

A shell example runs in bash with -e, so each failing command fails it (a pipeline's status is
its last command's, as in the reader's shell), and it must not leave a process running. A C or
C++ example is a whole program when it has a main(); otherwise it is a fragment, placed in a
main() that has opened `hub` on the example's hub (unless the fragment opens its own) and closes
it at the end (unless the fragment does). Declarations at the left margin before the first
statement (functions, structures, static variables) go before main(). A compiled example must
exit 0 and write nothing on standard error.
"""

import itertools
import os
import re
import shlex
import signal
import subprocess
import time
from pathlib import Path

DOTTED = re.compile(r"(?<![\d.])(\d{1,3})\.(\d{1,3})\.(\d{1,3})\.(\d{1,3})(?![\d.])")
DEFAULT_TIMEOUT = 120


class Failure(AssertionError):
    pass


class Addresses:
    """Maps the addresses an example names to test addresses: net.1 is the hub's, the others
    are handed out in order of first use."""

    def __init__(self, net):
        self.net = net
        self.hub = f"{net}.1"
        self.mapped = {}

    def of(self, address):
        if address == "127.0.0.1" or address.startswith("192.168."):
            return self.hub
        if address not in self.mapped:
            self.mapped[address] = f"{self.net}.{len(self.mapped) + 2}"
        return self.mapped[address]

    def substitute(self, text):
        def replace(match):
            address = match.group(0)
            if address.startswith("127.") or address.startswith("192.168."):
                return self.of(address)
            return address
        return DOTTED.sub(replace, text)


QELTA_WRAPPER = """#!/bin/sh
# qelta with the example hub's address when none is given.
for argument in "$@"; do
  case $argument in --host|--host=*) exec {program} "$@" ;; esac
done
exec {program} --host "$PELK_EXAMPLE_HUB" "$@"
"""

HUB_WRAPPER = """#!/bin/sh
# qelta-hub on the example hub's address when none is given.
for argument in "$@"; do
  case $argument in -a|--address|--address=*|[0-9]*.*.*.*) exec {program} "$@" ;; esac
done
exec {program} "$PELK_EXAMPLE_HUB" "$@"
"""

ARGUMENT_WRAPPER = """#!/bin/sh
# The program with the example hub's address as its argument when none is given.
if [ $# -eq 0 ]; then exec {program} "$PELK_EXAMPLE_HUB"; fi
exec {program} "$@"
"""


class Environment:
    """The build and source trees, and where an example runs."""

    def __init__(self, source_dir, build_dir, library, python_package, work):
        self.source = Path(source_dir).resolve()
        self.build = Path(build_dir).resolve()
        self.library = Path(library).resolve()
        self.python_package = python_package
        self.work = Path(work)
        self.bin = self.work / "bin"
        self.bin.mkdir(parents=True)
        self.programs = {
            "qelta": self.build / "tools/cli/qelta",
            "qelta-hub": self.build / "tools/hub/qelta-hub",
            "qelta-proxy": self.build / "tools/proxy/qelta-proxy",
            "qelta_minimal": self.build / "tools/examples/qelta_minimal",
        }
        wrappers = {"qelta": QELTA_WRAPPER, "qelta-hub": HUB_WRAPPER,
                    "qelta_minimal": ARGUMENT_WRAPPER}
        for name, program in self.programs.items():
            wrapper = self.bin / name
            if name in wrappers:
                wrapper.write_text(wrappers[name].format(program=shlex.quote(str(program))))
                wrapper.chmod(0o755)
            else:
                wrapper.symlink_to(program)
        (self.bin / "python3").symlink_to("/usr/bin/python3")

    def directory_for(self, name):
        """A fresh working directory with the trees in it and an empty home."""
        directory = self.work / name
        directory.mkdir()
        (directory / "home").mkdir()
        (directory / "build").symlink_to(self.build)
        (directory / "build-release").symlink_to(self.build)
        (directory / "tools").symlink_to(self.source / "tools")
        (directory / "python").symlink_to(self.source / "python")
        return directory

    def variables(self, directory, hub_address):
        return {
            "PATH": f"{self.bin}:/usr/bin:/bin",
            "HOME": str(directory / "home"),
            "EDITOR": "true",
            "PYTHONPATH": str(self.build / "python"),
            "PELK_EXAMPLE_HUB": hub_address,
            "LANG": "C.UTF-8",
            "MANWIDTH": "80",
            **{k: v for k, v in os.environ.items() if k.endswith("SAN_OPTIONS")},
        }

    def rewrite_paths(self, text):
        """`build/tools/<dir>/<program>` to the program's wrapper."""
        def replace(match):
            name = match.group(2)
            return str(self.bin / name) if name in self.programs else match.group(0)
        return re.sub(r"(?<![\w/$.-])build/tools/([\w-]+)/([\w-]+)", replace, text)


class Process:
    """A server started for an example: a hub, or one of the example's own commands, with its
    output in a log file of its own."""

    numbers = itertools.count()

    def __init__(self, argv, cwd, env, what):
        self.what = what
        self.log = Path(cwd) / f".server-{next(Process.numbers)}.log"
        self.log_file = open(self.log, "w+")
        self.process = subprocess.Popen(argv, cwd=cwd, env=env,
                                        stdout=self.log_file, stderr=subprocess.STDOUT,
                                        start_new_session=True)

    def output(self):
        return self.log.read_text(errors="replace")

    def wait_until_listening(self, seconds=10):
        deadline = time.monotonic() + seconds
        while time.monotonic() < deadline:
            if "listening on " in self.output():
                return
            if self.process.poll() is not None:
                raise Failure(f"{self.what} ended with status {self.process.returncode} before "
                              f"it listened:\n{self.output()}")
            time.sleep(0.05)
        raise Failure(f"{self.what} did not listen within {seconds} s:\n{self.output()}")

    def stop(self):
        """SIGTERM; returns the exit status (killed after 10 s, which is then a failure)."""
        if self.process.poll() is None:
            self.process.send_signal(signal.SIGTERM)
            try:
                self.process.wait(10)
            except subprocess.TimeoutExpired:
                os.killpg(self.process.pid, signal.SIGKILL)
                self.process.wait()
                self.log_file.close()
                raise Failure(f"{self.what} did not stop within 10 s of SIGTERM:\n"
                              f"{self.output()}")
        self.log_file.close()
        return self.process.returncode


def start_hub(environment, directory, address, options):
    argv = [str(environment.programs["qelta-hub"]), address, *options]
    hub = Process(argv, directory, environment.variables(directory, address),
                  f"qelta-hub {' '.join(argv[1:])}")
    hub.wait_until_listening()
    return hub


def record_session(environment, directory, addresses):
    """session.pcapng: a configuration read and a short stream through qelta-proxy."""
    hub_address, proxy_address = f"{addresses.net}.250", f"{addresses.net}.251"
    hub = start_hub(environment, directory, hub_address, [])
    try:
        proxy = Process([str(environment.programs["qelta-proxy"]), "--listen", proxy_address,
                         "--hub", hub_address, "-o", "session.pcapng"], directory,
                        environment.variables(directory, hub_address), "qelta-proxy")
        proxy.wait_until_listening()
        qelta = str(environment.programs["qelta"])
        for command in (["config", "get"], ["stream", "-s", "0:0", "--seconds", "0.5", "-o",
                                            "/dev/null"]):
            run([qelta, "--host", proxy_address, *command], directory, {},
                "recording session.pcapng")
        if proxy.stop() != 0:
            raise Failure(f"qelta-proxy failed while recording session.pcapng:\n{proxy.output()}")
    finally:
        hub.stop()


def run(argv, cwd, env, what, timeout=DEFAULT_TIMEOUT):
    """Runs a command in a process group of its own, and fails when it fails, outlasts
    `timeout` or leaves a process of its group running (a server an example forgot to stop)."""
    with open(Path(cwd) / ".out", "w+") as out, open(Path(cwd) / ".err", "w+") as err:
        process = subprocess.Popen(argv, cwd=cwd, env=env or None, stdout=out, stderr=err,
                                   stdin=subprocess.DEVNULL, text=True, start_new_session=True)
        problem = None
        try:
            process.wait(timeout)
        except subprocess.TimeoutExpired:
            problem = (f"still running after {timeout} s (a block of commands that run until "
                       f"stopped is marked 'servers')")
            os.killpg(process.pid, signal.SIGKILL)
            process.wait()
        if problem is None and group_alive(process.pid):
            problem = "left a process running"
            os.killpg(process.pid, signal.SIGKILL)
        out.seek(0)
        err.seek(0)
        result = subprocess.CompletedProcess(argv, process.returncode, out.read(), err.read())
    if problem is None and result.returncode != 0:
        problem = f"exit status {result.returncode}"
    if problem:
        raise Failure(f"{what}: {problem}\n"
                      f"standard output:\n{result.stdout}\nstandard error:\n{result.stderr}")
    return result


def group_alive(group):
    try:
        os.killpg(group, 0)
        return True
    except ProcessLookupError:
        return False


def logical_lines(text):
    """Shell command lines, with backslash continuations joined and blank and comment lines
    left out."""
    lines, current = [], ""
    for line in text.splitlines():
        current += line
        if current.endswith("\\"):
            current = current[:-1] + " "
            continue
        if current.strip() and not current.lstrip().startswith("#"):
            lines.append(current.strip())
        current = ""
    return lines


def run_servers(example, text, environment, directory, hub_address):
    for line in logical_lines(text):
        server = Process(["bash", "-c", f"exec {line}"], directory,
                         environment.variables(directory, hub_address),
                         f"{example.where}: {line}")
        try:
            server.wait_until_listening()
        except Failure:
            server.stop()
            raise
        status = server.stop()
        if status != 0:
            raise Failure(f"{example.where}: {line}\nexit status {status} after SIGTERM:\n"
                          f"{server.output()}")


def split_fragment(text):
    """(declarations before main, statements in it) of a C or C++ fragment."""
    lines = text.splitlines()
    depth, index, in_declaration = 0, 0, False
    declaration_start = re.compile(r"^(static\b|struct\s+\w+\s*\{|typedef\b|#|/\*|//|\s*$)")
    while index < len(lines):
        line = lines[index]
        if depth == 0 and not in_declaration:
            if not declaration_start.match(line) or "=" in line.split("{")[0] and \
                    not line.startswith("static"):
                break
            in_declaration = not re.match(r"^(/\*.*\*/|//.*|#.*|\s*)$", line)
        depth += line.count("{") - line.count("}")
        if in_declaration and depth == 0 and line.rstrip().endswith((";", "}")):
            in_declaration = False
        index += 1
    return "\n".join(lines[:index]), "\n".join(lines[index:])


C_PRELUDE = """#define _POSIX_C_SOURCE 200809L
#include <pelkqelta.h>
#include <signal.h>
#include <stdbool.h>
#include <stdint.h>
#include <stdio.h>
#include <string.h>
"""

CPP_PRELUDE = """#include <pelkqelta.hpp>
#include <chrono>
#include <cstdio>
#include <cstring>
"""


def program_source(example, text, hub_address):
    if re.search(r"\bmain\s*\(", text):
        return text
    declarations, statements = split_fragment(text)
    opens = re.search(r"\bTavroClient\s*\*\s*hub\s*=", statements)
    closes = "qelta_close(hub)" in statements
    prelude = C_PRELUDE if example.language == "c" else CPP_PRELUDE
    body = []
    if example.language == "c" and not opens:
        body.append(f'TavroClient *hub = qelta_open("{hub_address}");\n'
                    f'if (hub == NULL) {{\n'
                    f'    fprintf(stderr, "open: %s\\n", qelta_getlasterror());\n'
                    f'    return 1;\n}}')
    body.append(f"#line {example.line + declarations.count(chr(10)) + bool(declarations)} "
                f'"{example.file.name}"')
    body.append(statements)
    if example.language == "c" and not closes:
        body.append("qelta_close(hub);")
    body.append("return 0;")
    main = "int main(void)\n{\n" + "\n".join(body) + "\n}\n"
    if example.language == "cpp":
        main = ("int main()\n{\ntry {\n" + "\n".join(body) + "\n} catch (const pelkqelta::Error& "
                "error) {\n    std::fprintf(stderr, \"%s\\n\", error.what());\n    return 1;\n}\n"
                "}\n")
    return (f'{prelude}#line {example.line} "{example.file.name}"\n{declarations}\n{main}')


def run_program_example(example, text, environment, directory, hub_address):
    source_name = "example.c" if example.language == "c" else "example.cpp"
    (directory / source_name).write_text(program_source(example, text, hub_address))
    c_compiler = os.environ.get("PELK_C_COMPILER", "cc")
    cxx_compiler = os.environ.get("PELK_CXX_COMPILER", "c++")
    compile_step = ([c_compiler, "-std=c11"] if example.language == "c"
                    else [cxx_compiler, "-std=c++17"])
    # A sanitized library needs the sanitizers' C++ runtime parts, which the C driver leaves
    # out, so a sanitizer build links C examples with the C++ driver, as the build links its own.
    linker = cxx_compiler if sanitizer_flags() else compile_step[0]
    library = environment.library.parent
    steps = [
        [*compile_step, "-Wall", "-c", "-o", "example.o", source_name,
         f"-I{environment.source / 'include'}", *sanitizer_flags()],
        [linker, "-o", "example", "example.o", f"-L{library}", f"-Wl,-rpath,{library}",
         "-lpelkqelta", *sanitizer_flags()],
    ]
    for step in steps:
        built = subprocess.run(step, cwd=directory, capture_output=True, text=True, timeout=120)
        if built.returncode != 0:
            raise Failure(f"{example.where}: does not build:\n{built.stderr}")
    run_built(example, ["./example"], environment, directory, hub_address, quiet=True)


def sanitizer_flags():
    """A library built with sanitizers needs them in the program as well."""
    flags = os.environ.get("PELK_SANITIZE", "")
    return [f"-fsanitize={flags}"] if flags else []


def run_built(example, argv, environment, directory, hub_address, quiet):
    """Runs a program or script of the example; `quiet`: it must write nothing on standard
    error either."""
    env = environment.variables(directory, hub_address)
    if not example.interrupt_after:
        result = run(argv, directory, env, example.where)
        if quiet and result.stderr:
            raise Failure(f"{example.where}: wrote on standard error:\n{result.stderr}")
        return
    process = subprocess.Popen(argv, cwd=directory, env=env, stdout=subprocess.PIPE,
                               stderr=subprocess.PIPE, text=True, start_new_session=True)
    time.sleep(example.interrupt_after)
    # As Ctrl-C does: to the whole process group, so a script's foreground program gets it too.
    os.killpg(process.pid, signal.SIGINT)
    try:
        out, err = process.communicate(timeout=10)
    except subprocess.TimeoutExpired:
        os.killpg(process.pid, signal.SIGKILL)
        out, err = process.communicate()
        raise Failure(f"{example.where}: still running 10 s after SIGINT\n{out}\n{err}")
    # Ending cleanly on SIGINT is exit status 0, or 130 for a program that says it was stopped.
    if process.returncode not in (0, 128 + signal.SIGINT) or (quiet and err):
        raise Failure(f"{example.where}: after SIGINT, exit status {process.returncode}\n"
                      f"standard output:\n{out}\nstandard error:\n{err}")


SERVER_PROGRAM = re.compile(r"^\S*\bqelta-(hub|proxy)\b")


def starts_servers(example):
    """Marked so, or a shell block whose every command runs qelta-hub or qelta-proxy in the
    foreground, each of which runs until stopped."""
    if example.servers:
        return True
    lines = logical_lines(example.text) if example.language == "sh" else []
    return bool(lines) and all(SERVER_PROGRAM.match(l) and not l.split("#")[0].rstrip()
                               .endswith("&") for l in lines)


def run_example(example, environment, directory, addresses):
    text = environment.rewrite_paths(addresses.substitute(example.text))
    servers = starts_servers(example)
    hubs = []
    try:
        if not servers:
            for hub in example.hubs or [None]:
                address = addresses.of(hub.address) if hub else addresses.hub
                hubs.append(start_hub(environment, directory, address, hub.options if hub else []))
        if servers:
            run_servers(example, text, environment, directory, addresses.hub)
        elif example.language in ("sh", "python"):
            script = directory / f"example.{'sh' if example.language == 'sh' else 'py'}"
            script.write_text(text + "\n")
            interpreter = (["bash", "-e"] if example.language == "sh"
                           else ["/usr/bin/python3"])
            run_built(example, [*interpreter, str(script)], environment, directory,
                      addresses.hub, quiet=False)
        else:
            run_program_example(example, text, environment, directory, addresses.hub)
    finally:
        failures = []
        for hub in hubs:
            try:
                if hub.stop() not in (0, -signal.SIGTERM):
                    failures.append(f"{hub.what} failed:\n{hub.output()}")
            except Failure as failure:
                failures.append(str(failure))
        if failures:
            raise Failure(f"{example.where}: " + "\n".join(failures))
