#!/usr/bin/env python3
"""What orvel costs on top of the work it starts, measured side by side.

Build a Release tree first, then run this against it:

  cmake -S . -B build-rel -G Ninja -DCMAKE_BUILD_TYPE=Release
  ninja -C build-rel orvel
  python3 bench/run_bench.py [--build build-rel] [--rounds 40] [--no-breakdown]
                             [--compare path/to/an/earlier/orvel]

Each goal is a ratio of whole-process wall-time medians; the two sides of a
pair run in alternating order within the same rounds, so machine load falls
on both alike. The processor time of each side (with its children) is
shown beside it as a ratio too: it moves less with the machine's load; and
so is the median of the two sides' ratios round by round ("paired").

  orvel version, orvel help   <= 1.5 x a C++ hello (bench/hello.cc, built
                              here with the build's compiler and flags);
                              peak resident memory under 10 MiB
  orvel run --skip-deps       <= 1.05 x the launcher floor: bench/launcher.c,
    (a trivial folder agent)  a C program that forks, execs python3 on the
                              same wrapper with the same input, folder and
                              environment, and waits; shown beside the
                              ratio to python3 started directly and to the
                              same launcher reading the child's output
                              through pipes (launcher -p): what a launcher
                              that shows the output cannot avoid, the
                              child's writes into a pipe among it
  10,000 streamed tokens      the same, the agent's lines going to
    (printer to /dev/null)    /dev/null
  orvel run owner/name        <= 1.05 x the same launcher floor: the
    --skip-deps (installed)   trivial agent installed in the library, its
                              bundle read, checked against its digest and
                              unpacked by every run
  a library of 1000 agents    orvel run owner/name with 1000 agents
                              installed <= 1.10 x the same run with one;
                              orvel list at 1000 agents beside it at one
  a stand-in interpreter      orvel run --skip-deps of the trivial folder
    (standin)                 with bench/standin.c as its interpreter (it
                              reads its input and prints the envelope),
                              with TMPDIR on a tmpfs and on the disk: orvel's
                              own time, its median over the C launcher's
                              running the same stand-in, <= 1.0 ms on the
                              tmpfs and <= 1.4 ms on the disk; beside it
                              bench/c_runner.c, a C program doing what the
                              runner must (run folder with its lock, the
                              agent's file copied, the kept wrapper read and
                              checked, three pipes, vfork and exec, input
                              written, output read, reap, folder removed)

Peak resident memory is taken by bench/peak_rss.cc, a launcher small enough
not to count its own memory (a child's peak includes what the process that
started it had resident when it called exec).

Then a trivial run is broken into phases: orvel is traced at a few marker
system calls (strace with a seccomp filter, so other calls run at full
speed; the tracing adds a little to each phase) and the agent stamps the
moments its module is imported and its run() returns; the same agent
started directly is shown beside it, and the threads that orvel started
during the run are counted in the same trace.

Other work on the machine moves every figure, the run pairs most (each
hand-over between orvel and the agent waits for a free processor). Run it
on a quiet machine, or, as root on a busy one, under a real-time policy so
that the measured processes are not queued behind the rest:

  chrt -f 10 python3 bench/run_bench.py
"""

import argparse
import glob
import json
import os
import re
import shlex
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
WRAPPER = os.path.join(ROOT, "src", "agentrun", "wrapper.py")
HELLO = os.path.join(ROOT, "bench", "hello.cc")
PEAK_RSS = os.path.join(ROOT, "bench", "peak_rss.cc")
LAUNCHER = os.path.join(ROOT, "bench", "launcher.c")
STANDIN = os.path.join(ROOT, "bench", "standin.c")
C_RUNNER = os.path.join(ROOT, "bench", "c_runner.c")

TRIVIAL = "def run(inputs):\n    return {'ok': True}\n"
TOKENS = ("import qel_stream\n"
          "def run(inputs):\n"
          "    for i in range(10000):\n"
          "        qel_stream.token('t')\n"
          "    return {'n': 10000}\n")

# What the runner passes on to an agent from its own environment
# (platform::AgentEnvironmentAllowList), after these two.
AGENT_ENV_BASE = {"PYTHONUNBUFFERED": "1", "PYTHONDONTWRITEBYTECODE": "1"}
AGENT_ENV_ALLOW = ["PATH", "TMPDIR", "TEMP", "TMP", "LANG", "LC_ALL", "LC_CTYPE", "TZ"]


def cmake_cache(build):
    values = {}
    with open(os.path.join(build, "CMakeCache.txt")) as f:
        for line in f:
            m = re.match(r"^([A-Za-z_0-9]+):[A-Z]+=(.*)$", line.rstrip("\n"))
            if m:
                values[m.group(1)] = m.group(2)
    return values


def build_tools(build, out_dir):
    """bench/hello.cc (and the peak-memory launcher) with the compiler,
    standard and flags of the build."""
    cache = cmake_cache(build)
    btype = cache.get("CMAKE_BUILD_TYPE", "")
    if btype != "Release":
        print(f"warning: {build} is a {btype or 'default'} build; the goals are for Release builds", file=sys.stderr)
    cxx = cache.get("CMAKE_CXX_COMPILER", "c++")
    flags = shlex.split(cache.get("CMAKE_CXX_FLAGS", "")) + shlex.split(cache.get(f"CMAKE_CXX_FLAGS_{btype.upper()}", ""))
    link = shlex.split(cache.get("CMAKE_EXE_LINKER_FLAGS", ""))
    out = os.path.join(out_dir, "hello")
    # Every target of the project is compiled with -std=c++23 and -pthread.
    cmd = [cxx, "-std=c++23", "-pthread", *flags, HELLO, "-o", out, *link]
    subprocess.run(cmd, check=True)
    peak = os.path.join(out_dir, "peak_rss")
    subprocess.run([cxx, "-O2", PEAK_RSS, "-o", peak], check=True)
    floor = os.path.join(out_dir, "launcher")
    cc = cache.get("CMAKE_C_COMPILER") or shutil.which("cc") or "gcc"
    subprocess.run([cc, "-O2", LAUNCHER, "-o", floor], check=True)
    return out, peak, floor, " ".join([os.path.basename(cxx), "-std=c++23", "-pthread", *flags])


def build_c_tools(out_dir):
    """The stand-in interpreter and the C runner, which checks the kept
    wrapper against the wrapper's bytes compiled in."""
    cc = shutil.which("cc") or "gcc"
    standin = os.path.join(out_dir, "standin")
    subprocess.run([cc, "-O2", STANDIN, "-o", standin], check=True)
    with open(WRAPPER, "rb") as f:
        data = f.read()
    with open(os.path.join(out_dir, "wrapper_source.h"), "w") as f:
        f.write("static const char wrapper_source[] = {" + ",".join(str(b) for b in data) + "};\n"
                "static const size_t wrapper_size = sizeof wrapper_source;\n")
    runner = os.path.join(out_dir, "c_runner")
    subprocess.run([cc, "-O2", "-I", out_dir, C_RUNNER, "-o", runner], check=True)
    return standin, runner


def fs_type(path):
    """The type of the file system that holds `path` (from the mount table)."""
    path = os.path.realpath(path)
    best, kind = "", "?"
    with open("/proc/self/mountinfo") as f:
        for line in f:
            fields = line.split()
            mount = fields[4]
            sep = fields.index("-")
            if (path == mount or path.startswith(mount.rstrip("/") + "/")) and len(mount) >= len(best):
                best, kind = mount, fields[sep + 1]
    return kind


def tmpfs_dir(tmp):
    """A folder of ours on a tmpfs: the user's private runtime folder when it
    is one, else /dev/shm; None when neither is."""
    for base in (os.environ.get("XDG_RUNTIME_DIR", ""), "/dev/shm"):
        if base and os.path.isdir(base) and fs_type(base) == "tmpfs":
            return tempfile.mkdtemp(prefix="orvel-bench-", dir=base)
    return None


def disk_dir(tmp):
    """A folder of ours on a file system that is not a tmpfs: beside the
    bench's own folder, else in /var/tmp; None when neither is."""
    for base in (tmp, "/var/tmp"):
        if os.path.isdir(base) and fs_type(base) not in ("tmpfs", "ramfs", "?"):
            return tempfile.mkdtemp(prefix="orvel-bench-disk-", dir=base)
    return None


def peak_rss(launcher, argv, env, runs=5):
    """The largest peak resident memory of `argv` over a few runs, in KiB."""
    peaks = []
    for _ in range(runs):
        p = subprocess.run([launcher, *argv], env=env, check=True, capture_output=True, text=True)
        peaks.append(int(p.stdout))
    return max(peaks)


def spawn(argv, env, stdin_path=None, program=None):
    """Runs one process with its output thrown away: its wall time and the
    processor time of it and its children."""
    fa = [(os.POSIX_SPAWN_OPEN, 0, stdin_path or os.devnull, os.O_RDONLY, 0),
          (os.POSIX_SPAWN_OPEN, 1, os.devnull, os.O_WRONLY, 0),
          (os.POSIX_SPAWN_OPEN, 2, os.devnull, os.O_WRONLY, 0)]
    t = time.perf_counter_ns()
    pid = os.posix_spawn(program or argv[0], argv, env, file_actions=fa)
    _, status, usage = os.wait4(pid, 0)
    elapsed = (time.perf_counter_ns() - t) / 1e9
    if os.waitstatus_to_exitcode(status) != 0:
        raise SystemExit(f"{shlex.join(argv)} failed with status {os.waitstatus_to_exitcode(status)}")
    return elapsed, usage.ru_utime + usage.ru_stime


class Side:
    """One command of a pair, run from `cwd` with `env`."""

    def __init__(self, label, argv, env, cwd=None, stdin_path=None, program=None):
        self.label, self.argv, self.env, self.cwd = label, argv, env, cwd
        self.stdin_path, self.program = stdin_path, program
        self.times, self.cpu = [], []

    def run(self, record=True):
        here = os.getcwd()
        if self.cwd:
            os.chdir(self.cwd)
        try:
            t, cpu = spawn(self.argv, self.env, self.stdin_path, self.program)
        finally:
            os.chdir(here)
        if record:
            self.times.append(t)
            self.cpu.append(cpu)


def agent_folder(tmp, name, code):
    d = os.path.join(tmp, name)
    os.makedirs(d)
    with open(os.path.join(d, "agent.yaml"), "w") as f:
        f.write(f'name: "{name}"\ndescription: "bench"\nversion: "0.1.0"\n')
    with open(os.path.join(d, "main.py"), "w") as f:
        f.write(code)
    return d


def gnu_bundle(files):
    """A bundle as bundle writers write one: GNU tar, gzip with no name or
    time."""
    import gzip
    import io
    import tarfile
    buf = io.BytesIO()
    with tarfile.open(fileobj=buf, mode="w", format=tarfile.GNU_FORMAT) as t:
        for name, text in sorted(files.items()):
            data = text.encode()
            ti = tarfile.TarInfo(name)
            ti.size, ti.mode = len(data), 0o600
            t.addfile(ti, io.BytesIO(data))
    return gzip.compress(buf.getvalue(), mtime=0)


def library(home, refs, code):
    """A home whose library holds one installed agent per reference, each
    with the same trivial bundle, as an install leaves them."""
    import hashlib
    bundle = gnu_bundle({"main.py": code})
    digest = hashlib.sha256(bundle).hexdigest()
    for i, ref in enumerate(refs):
        agent_id = f"ag_{i:05d}"
        d = os.path.join(home, "agents", agent_id)
        os.makedirs(d, mode=0o700)
        with open(os.path.join(d, "bundle.tar.gz"), "wb") as f:
            f.write(bundle)
        record = {"agent_id": agent_id, "ref": ref, "version": "1.0.0", "bundle_sha256": digest, "file_count": 1,
                  "has_requirements": False, "installed_at": int(time.time())}
        with open(os.path.join(d, "install.json"), "w") as f:
            f.write(json.dumps(record, indent=2) + "\n")
    return home


def direct_run(tmp, name, code, python, env):
    """The wrapper started by hand, with what orvel would stage and send."""
    d = os.path.join(tmp, name + "-direct")
    os.makedirs(d)
    shutil.copy(WRAPPER, os.path.join(d, "wrapper.py"))
    with open(os.path.join(d, "main.py"), "w") as f:
        f.write(code)
    stdin = json.dumps({"previous_output": {}, "step_config": {"entry": "main.py", "files": {"main.py": code}},
                        "bindings": {}}, separators=(",", ":"))
    inp = os.path.join(tmp, name + "-input.json")
    with open(inp, "w") as f:
        f.write(stdin)
    argv = ["python3", "-u", os.path.join(d, "wrapper.py"), os.path.join(d, "main.py")]
    return Side("python3 wrapper.py directly", argv, env, cwd=d, stdin_path=inp, program=python)


def again(side):
    """The same command as a side of its own (each side keeps the times of
    one pair's rounds)."""
    return Side(side.label, side.argv, side.env, cwd=side.cwd, stdin_path=side.stdin_path, program=side.program)


def floor_run(direct, launcher, python, piped=False):
    """The same as `direct`, started through the C launcher; `piped`: the
    launcher reads the child's output through pipes."""
    return Side("C launcher floor, piped" if piped else "C launcher floor",
                [launcher, *(["-p"] if piped else []), python, *direct.argv[1:]], direct.env, cwd=direct.cwd,
                stdin_path=direct.stdin_path)


def measure(groups, rounds, warmup=3):
    """Each group is a list of sides; within a round they run in an order
    that rotates, so that no side always follows the same other one."""
    for sides in groups:
        for _ in range(warmup):
            for side in sides:
                side.run(record=False)
    for r in range(rounds):
        for sides in groups:
            k = r % len(sides)
            order = sides[k:] + sides[:k]
            if (r // len(sides)) % 2:
                order.reverse()
            for side in order:
                side.run()


def ms(seconds):
    return f"{seconds * 1000:8.2f} ms"


# The trivial agent with the moments its module is imported and its run()
# returns, on standard error, for the breakdown.
STAMPED = ("import sys, time\n"
           "sys.stderr.write('STAMP import %d\\n' % time.time_ns())\n"
           "def run(inputs):\n"
           "    sys.stderr.write('STAMP return %d\\n' % time.time_ns())\n"
           "    return {'ok': True}\n")

# Marker system calls of orvel's main thread: none of them is made by the
# dynamic loader, and each is made first at a known point of a folder run
# (main begins by reading its own path, the start-up road ends by removing
# a left-over ".old" binary); a kept agent's spawn ends when orvel unblocks
# its signals again (rt_sigprocmask) once the keeper's child has exec'd. The
# spawned child's first call is traced as well, though no marker: without
# it the tracer takes the new child in only at its exec, which then shows
# as several milliseconds of spawning that an untraced run does not spend.
# Which call that is depends on the process layer, so it is found by one
# run traced whole (child_first_call).
TRACED = "execve,rt_sigprocmask,readlink,unlink,mkdir,clone,clone3,unlinkat,exit_group"


def child_first_call(strace, orvel, folder, env, tmp):
    """The first system call of the child that a folder run spawns (the
    child of its CLONE_VFORK clone), from one run traced whole."""
    out = os.path.join(tmp, "whole-trace.txt")
    subprocess.run([strace, "-f", "-qq", "-o", out, orvel, "run", "--skip-deps", folder], env=env,
                   stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, check=True)
    with open(out) as f:
        lines = f.read().splitlines()
    # The child's calls may come before its parent's clone returns (the
    # clone line is then cut, "<unfinished ...>"): the child is the first
    # process that shows up after the clone began.
    seen, cloning = set(), False
    for line in lines:
        pid, _, call = line.partition(" ")
        call = call.strip()
        if cloning and pid not in seen and not call.startswith(("+++", "---", "<...")):
            return call.split("(", 1)[0]
        seen.add(pid)
        if not cloning and re.match(r"clone3?\(", call) and "CLONE_VFORK" in call:
            cloning = True
    raise SystemExit("the trace of a folder run shows no spawned child")


def sched_spawns(orvel, folder, env, tmp, runs):
    """The spawn of a folder run's agent as the scheduler sees it, where
    perf can record its events (as root, say), in `runs` untraced runs:
    from orvel's clone that leads to the interpreter (through the agent's
    keeper, if any) to the interpreter's exec; no tracer holds the child.
    It begins once the kernel has made orvel's child, so the clone's own
    work (and what perf adds to each new process) is left out.
    None without perf."""
    perf = shutil.which("perf")
    if not perf:
        return None
    data = os.path.join(tmp, "sched.data")
    events = "sched:sched_process_fork,sched:sched_process_exec"
    spans = []
    for _ in range(runs):
        p = subprocess.run([perf, "record", "-q", "-o", data, "-e", events, orvel, "run", "--skip-deps", folder],
                           env=env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        out = subprocess.run([perf, "script", "-i", data, "-F", "pid,time,event,trace"], capture_output=True,
                             text=True)
        if p.returncode != 0 or out.returncode != 0:
            return None
        main, parent, forked, execd = None, {}, {}, None
        for line in out.stdout.splitlines():
            m = re.match(r"\s*(\d+)\s+([\d.]+):\s+(\S+):\s*(.*)", line)
            if not m:
                continue
            pid, t, event, rest = m.group(1), float(m.group(2)), m.group(3), m.group(4)
            if event == "sched:sched_process_exec":
                if main is None:
                    main = pid
                elif execd is None and pid != main:
                    execd = (pid, t)
            elif event == "sched:sched_process_fork" and (c := re.search(r"child_pid=(\d+)", rest)):
                parent[c.group(1)] = pid
                forked[c.group(1)] = t
        if main is None or execd is None:
            return None
        # Up the interpreter's line of parents to orvel's own child.
        child = execd[0]
        while parent.get(child, main) != main:
            child = parent[child]
        if child not in forked:
            return None
        spans.append(execd[1] - forked[child])
    return spans


def stamps(text):
    return {m.group(1): int(m.group(2)) / 1e9 for m in re.finditer(r"STAMP (\w+) (\d+)", text)}


def trace_markers(lines, pid):
    """Times of the marker calls of process `pid` in an strace -f -ttt -T log."""
    ev = {}
    for line in lines:
        parts = line.split(None, 2)
        if len(parts) < 3 or parts[0] != pid:
            continue
        t, call = float(parts[1]), parts[2]
        name = call.split("(", 1)[0]
        if re.match(r"<\.\.\. clone3? resumed>", call) and "spawn" in ev and "spawned" not in ev and not ev.get("keeper"):
            m = re.search(r"<([\d.]+)>$", call)
            ev["spawned"] = t if not m else ev["spawn"] + float(m.group(1))
            continue
        if name == "execve" and "exec" not in ev:
            ev["exec"] = t
        elif name == "readlink" and "main" not in ev:
            ev["main"] = t
        elif name == "unlink" and ".old" in call and "road" not in ev:
            ev["road"] = t
        elif name == "mkdir" and "qel-run-" in call and "stage" not in ev:
            ev["stage"] = t
        elif name in ("clone", "clone3") and "CLONE_VFORK" in call and "spawn" not in ev:
            ev["spawn"] = t
            m = re.search(r"<([\d.]+)>$", call)
            if m and "unfinished" not in call:
                ev["spawned"] = t + float(m.group(1))
        elif name in ("clone", "clone3") and "CLONE_VM" in call and "CLONE_THREAD" not in call and "spawn" not in ev:
            # The agent's keeper: orvel waits (its signals blocked) until the
            # keeper's child has replaced itself with python, then unblocks.
            ev["spawn"] = t
            ev["keeper"] = True
        elif name == "rt_sigprocmask" and ev.get("keeper") and "spawn" in ev and "spawned" not in ev:
            ev["spawned"] = t
        elif name == "unlinkat" and "spawned" in ev and "cleanup" not in ev:
            ev["cleanup"] = t
        elif name == "exit_group":
            ev["exit"] = t
    return ev


def breakdown(orvel, tmp, env, agent_env, python, runs):
    """Phases of `orvel run --skip-deps` of a trivial folder, next to the
    same agent started directly, from marker calls and the agent's stamps."""
    strace = shutil.which("strace")
    if not strace:
        print("\n(no strace: breakdown skipped)")
        return
    tmp = tempfile.mkdtemp(dir=tmp)
    folder = agent_folder(tmp, "stamped", STAMPED)
    direct = direct_run(tmp, "stamped", STAMPED, python, agent_env)
    # The spawn is taken from the scheduler's events where perf can record
    # them; else from the trace, with the child's first call traced too.
    sched = sched_spawns(orvel, folder, env, tmp, runs)
    first = None if sched else child_first_call(strace, orvel, folder, env, tmp)
    traced = TRACED + ("," + first if first and first not in TRACED.split(",") else "")
    phases = {}
    threads = []  # threads that orvel started, per run
    names = [
        ("exec, dynamic loading, static initialisation", "exec", "main"),
        ("start-up road (interrupts, home, debug log, old binary)", "main", "road"),
        ("flags, inputs, folder loading and checks, work folder", "road", "stage"),
        ("staging: run folder, files, wrapper, input object", "stage", "spawn"),
        ("spawning, until python has replaced the child", "spawn", "spawned"),
        ("python: interpreter and wrapper until the agent's import", "spawned", "import"),
        ("python: the agent", "import", "return"),
        ("python ends; orvel reads the envelope", "return", "cleanup"),
        ("run folder removed, result printed, exit", "cleanup", "exit"),
    ]
    direct_names = [
        ("python: spawn, interpreter and wrapper until the agent's import", "t0", "import"),
        ("python: the agent", "import", "return"),
        ("python ends", "return", "t1"),
    ]
    for _ in range(runs):
        out = os.path.join(tmp, "trace.txt")
        p = subprocess.Popen([strace, "-f", "-qq", "-ttt", "-T", "--seccomp-bpf", "-e", "trace=" + traced, "-o", out,
                              orvel, "run", "--skip-deps", folder], env=env, stdout=subprocess.DEVNULL,
                             stderr=subprocess.PIPE, text=True)
        err = p.communicate()[1]
        with open(out) as f:
            lines = f.read().splitlines()
        ev = trace_markers(lines, lines[0].split()[0])
        ev.update(stamps(err))
        threads.append(sum(1 for line in lines if "clone3(" in line and "CLONE_THREAD" in line))
        for label, a, b in names:
            phases.setdefault(label, []).append(ev[b] - ev[a])
        phases.setdefault("total (traced)", []).append(ev["exit"] - ev["exec"])

        here = os.getcwd()
        os.chdir(direct.cwd)
        err_path = os.path.join(tmp, "stderr.txt")
        fa = [(os.POSIX_SPAWN_OPEN, 0, direct.stdin_path, os.O_RDONLY, 0),
              (os.POSIX_SPAWN_OPEN, 1, os.devnull, os.O_WRONLY, 0),
              (os.POSIX_SPAWN_OPEN, 2, err_path, os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o600)]
        t0 = time.time_ns() / 1e9
        pid = os.posix_spawn(direct.program, direct.argv, direct.env, file_actions=fa)
        os.waitpid(pid, 0)
        t1 = time.time_ns() / 1e9
        os.chdir(here)
        with open(err_path) as f:
            ev = stamps(f.read())
        ev.update(t0=t0, t1=t1)
        for label, a, b in direct_names:
            phases.setdefault("direct " + label, []).append(ev[b] - ev[a])
        phases.setdefault("direct total", []).append(t1 - t0)

    med = {k: statistics.median(v) for k, v in phases.items()}
    spawning = names[4][0]
    if sched:
        med[spawning] = statistics.median(sched)
        how = (f"the spawn from the scheduler's events in {runs} untraced runs (perf), from orvel's child's "
               f"making to the interpreter's exec")
    else:
        how = f"the spawned child's first call, {first}, traced too"
    print(f"\nBreakdown, medians of {runs} runs of the trivial agent (orvel traced at a few marker calls, "
          f"which adds a little to each phase; {how}):")
    for label, _, _ in names:
        print(f"  {label:<66}{ms(med[label])}")
    print(f"  {'total (traced; medians of each phase need not add up to it)':<66}{ms(med['total (traced)'])}")
    print(f"  threads orvel started during the run: {min(threads)} to {max(threads)}")
    print("Started directly:")
    for label, _, _ in direct_names:
        print(f"  {label:<66}{ms(med['direct ' + label])}")
    print(f"  {'total':<66}{ms(med['direct total'])}")


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--build", default=os.path.join(ROOT, "build-rel"), help="a Release build tree")
    ap.add_argument("--orvel", help="the executable to measure (default: the build's)")
    ap.add_argument("--compare", help="a second executable (an earlier build, say) measured in the same rounds, "
                                      "beside the first")
    ap.add_argument("--rounds", type=int, default=40)
    ap.add_argument("--breakdown-runs", type=int, default=15)
    ap.add_argument("--no-breakdown", action="store_true")
    ap.add_argument("--cases", default="version,help,trivial,tokens,installed,library,standin",
                    help="which pairs to measure, of version, help, trivial, tokens, installed, library, standin")
    a = ap.parse_args()

    orvel = a.orvel or os.path.join(a.build, "src", "cmd", "qel", "orvel")
    python = shutil.which("python3", path="/usr/bin:/bin") or shutil.which("python3")
    tmp = tempfile.mkdtemp(prefix="orvel-bench-")
    elsewhere = []  # folders made outside `tmp`
    try:
        hello, launcher, floor, flags = build_tools(a.build, tmp)
        base_env = dict(os.environ)
        base_env["PATH"] = "/usr/bin:/bin:" + base_env.get("PATH", "")
        env = dict(base_env, QEL_HOME=os.path.join(tmp, "home"))
        env.pop("QEL_PYTHON", None)
        env.pop("QEL_DEBUG", None)
        agent_env = dict(AGENT_ENV_BASE)
        for k in AGENT_ENV_ALLOW:
            if k in base_env:
                agent_env[k] = base_env[k]

        trivial = agent_folder(tmp, "trivial", TRIVIAL)
        tokens = agent_folder(tmp, "tokens", TOKENS)
        trivial_direct = direct_run(tmp, "trivial", TRIVIAL, python, agent_env)
        tokens_direct = direct_run(tmp, "tokens", TOKENS, python, agent_env)

        # Each case: its subjects (orvel, and the compared executable),
        # then its baselines with the goal of the ratio to each (None:
        # shown, no goal).
        binaries = [(orvel, "")] + ([(a.compare, " [compared]")] if a.compare else [])

        def subjects(label, args, e=env):
            return [Side(label + tag, [b, *args], e) for b, tag in binaries]

        # One installed agent; and the same agent among 1000, its folder in
        # the middle of the library.
        one = library(os.path.join(tmp, "lib-1"), ["bench/trivial"], TRIVIAL)
        many_refs = [f"acme/agent-{i:04d}" for i in range(1000)]
        many_refs[500] = "bench/trivial"
        many = library(os.path.join(tmp, "lib-1000"), many_refs, TRIVIAL)
        env_one, env_many = dict(env, QEL_HOME=one), dict(env, QEL_HOME=many)
        # A lookup trusts a record only once it is older than the index by
        # the file system's clock tick.
        time.sleep(0.3)
        run_one = subjects("orvel run bench/trivial (1 agent)", ["run", "--skip-deps", "bench/trivial"], env_one)

        cases = {
            "version": (subjects("orvel version", ["version"]), [(Side("hello", [hello], env), 1.5)]),
            "help": (subjects("orvel help", ["help"]), [(Side("hello", [hello], env), 1.5)]),
            "trivial": (subjects("orvel run --skip-deps (trivial)", ["run", "--skip-deps", trivial]),
                        [(floor_run(trivial_direct, floor, python), 1.05),
                         (floor_run(trivial_direct, floor, python, piped=True), None), (trivial_direct, None)]),
            "tokens": (subjects("orvel run --skip-deps (10,000 tokens)", ["run", "--skip-deps", tokens]),
                       [(floor_run(tokens_direct, floor, python), 1.10),
                        (floor_run(tokens_direct, floor, python, piped=True), None), (tokens_direct, None)]),
            "installed": (run_one, [(floor_run(trivial_direct, floor, python), 1.05), (again(trivial_direct), None)]),
        }
        # The library case: each binary's run and list at 1000 agents
        # against its own at one, each binary in libraries of its own: two
        # builds whose index formats differ would otherwise rewrite each
        # other's index at every turn.
        library_case = []
        for i, (b, tag) in enumerate(binaries):
            b_one, b_many = env_one, env_many
            if i:
                b_one = dict(env, QEL_HOME=library(os.path.join(tmp, f"lib-1-{i}"), ["bench/trivial"], TRIVIAL))
                b_many = dict(env, QEL_HOME=library(os.path.join(tmp, f"lib-1000-{i}"), many_refs, TRIVIAL))
                time.sleep(0.3)
            for label, args, goal in (("orvel run bench/trivial", ["run", "--skip-deps", "bench/trivial"], 1.10),
                                      ("orvel list", ["list"], None)):
                library_case.append(([Side(f"{label} (1000 agents){tag}", [b, *args], b_many)],
                                     [(Side(f"{label} (1 agent){tag}", [b, *args], b_one), goal)]))
        # The stand-in case: orvel's own time around an interpreter that
        # costs next to nothing, with its run folder on a tmpfs and on the
        # disk, beside the C launcher and the C runner doing the same.
        standin_case, standin_rows = [], []
        if "standin" in a.cases.split(","):
            standin, c_runner = build_c_tools(tmp)
            for b, _ in binaries:
                # Each binary keeps its wrapper in the home at its first run.
                subprocess.run([b, "run", "--skip-deps", "--python", standin, trivial], env=env, check=True,
                               stdout=subprocess.DEVNULL)
            kept = sorted(glob.glob(os.path.join(env["QEL_HOME"], "runner", "wrapper-*.py")), key=os.path.getmtime)
            kept = kept[-1]
            inp = os.path.join(tmp, "standin-input.json")
            with open(inp, "w") as f:
                f.write(json.dumps({"previous_output": {}, "step_config": {"entry": "main.py",
                                    "files": {"main.py": TRIVIAL}}, "bindings": {}}, separators=(",", ":")))
            places = [("tmpfs", tmpfs_dir(tmp), 1.0), ("disk", disk_dir(tmp), 1.4)]
            elsewhere += [d for _, d, _ in places if d]
            for where, d, goal in places:
                if d is None:
                    print(f"(no {where} folder of ours: the stand-in case on a {where} is skipped)")
                    continue
                kind = fs_type(d)
                e = dict(env, TMPDIR=d)
                ae = dict(agent_env, TMPDIR=d)
                subs = [Side(f"orvel run, stand-in ({where}){tag}", [b, "run", "--skip-deps", "--python", standin,
                                                                      trivial], e) for b, tag in binaries]
                floor_side = Side(f"C launcher, stand-in ({where})",
                                  [floor, standin, "-u", kept, os.path.join(trivial, "main.py")], ae, cwd=trivial,
                                  stdin_path=inp)
                runner = Side(f"C runner, stand-in ({where})", [c_runner, standin, kept, trivial, "main.py"], ae)
                standin_case.append((subs, [(floor_side, None), (runner, None)]))
                standin_rows.append((where, kind, d, goal, subs, floor_side, runner))
        chosen = [c for name in a.cases.split(",")
                  for c in (library_case if name == "library" else standin_case if name == "standin" else [cases[name]])]
        print(f"orvel: {orvel}" + (f"; compared: {a.compare}" if a.compare else ""))
        print(f"hello: {flags}")
        with open("/proc/loadavg") as f:
            load = " ".join(f.read().split()[:3])
        print(f"python: {python}; {a.rounds} rounds, sides in rotating order; load average {load}\n")
        measure([subs + [b for b, _ in baselines] for subs, baselines in chosen], a.rounds)

        print(f"{'subject':<51}{'median':>11}   {'baseline':<28}{'median':>11}  {'ratio':>6}  goal"
              f"          cpu ratio  paired")
        for subject, baselines in [(sub, baselines) for subs, baselines in chosen for sub in subs]:
            s = statistics.median(subject.times)
            for baseline, goal in baselines:
                b = statistics.median(baseline.times)
                cpu = statistics.median(subject.cpu) / max(statistics.median(baseline.cpu), 1e-9)
                verdict = "" if goal is None else ("ok" if s / b <= goal else "MISSED")
                aim = "" if goal is None else f"<= {goal}"
                # The median of the ratios of the two sides' runs in each
                # round: what moves both sides of a round cancels out.
                paired = statistics.median(x / y for x, y in zip(subject.times, baseline.times))
                print(f"{subject.label:<51}{ms(s)}   {baseline.label:<28}{ms(b)}  {s / b:6.3f}  {aim:<7} "
                      f"{verdict:<6}  {cpu:6.3f}     {paired:6.3f}")
        for where, kind, d, goal, subs, floor_side, runner in standin_rows:
            f = statistics.median(floor_side.times)
            r = statistics.median(runner.times)
            print(f"\nThe stand-in interpreter, TMPDIR {d} ({kind}); each side's median, and the median of the "
                  f"round-by-round differences (paired):")
            print(f"  {'C launcher':<44}{ms(f)}")
            print(f"  {'C runner':<44}{ms(r)}   over the launcher {ms(r - f)}, paired "
                  f"{ms(statistics.median(x - y for x, y in zip(runner.times, floor_side.times)))}")
            for sub in subs:
                s = statistics.median(sub.times)
                own = statistics.median(x - y for x, y in zip(sub.times, floor_side.times))
                verdict = "ok" if s - f <= goal / 1000 else "MISSED"
                print(f"  {sub.label:<44}{ms(s)}   over the launcher {ms(s - f)}, paired {ms(own)}"
                      f"   goal <= {goal} ms {verdict}")
                print(f"  {'':<44}{'':11}   over the C runner {ms(s - r)}, paired "
                      f"{ms(statistics.median(x - y for x, y in zip(sub.times, runner.times)))}")
        if a.compare:
            # Each subject against the compared executable's run of the same
            # command, round by round.
            print()
            for subs, _ in chosen:
                if len(subs) == 2:
                    paired = statistics.median(x / y for x, y in zip(subs[0].times, subs[1].times))
                    print(f"{subs[0].label:<51} / compared, paired: {paired:6.3f}")
        for subject, baselines in [(sub, cases[n][1]) for n in ("version", "help") if n in a.cases.split(",")
                                   for sub in cases[n][0]]:
            baseline = baselines[0][0]
            peak = peak_rss(launcher, subject.argv, subject.env) / 1024
            base = peak_rss(launcher, baseline.argv, baseline.env) / 1024
            print(f"{subject.label} peak resident memory: {peak:.1f} MiB (hello {base:.1f} MiB; goal < 10 MiB) "
                  f"{'ok' if peak < 10 else 'MISSED'}")

        if not a.no_breakdown:
            for b, tag in binaries:
                if tag:
                    print(f"\n{tag.strip()}: {b}")
                breakdown(b, tmp, env, agent_env, python, a.breakdown_runs)
    finally:
        for d in [tmp, *elsewhere]:
            shutil.rmtree(d, ignore_errors=True)


if __name__ == "__main__":
    main()
