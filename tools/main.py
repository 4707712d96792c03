"""Main job.

1. Loads every built module of the engine.
2. Reads a real source tree (default: the interpreter's standard library)
   through the per-file statement-span cache (logical-line splitter,
   statement-span factory, change finder), which names the scope of every
   span, and reports the class and function scopes.
3. The main road (tools/mainroad.py): scans a project through the scan
   planner into a SQLite analysis database, reads the records back in a
   second process and prints completions at a few positions.
4. Runs a real script from the standard library's tests under the debugger
   core with a breakpoint set, and prints where it stopped.

    python3 tools/main.py [SOURCE_DIR] [--helper]

SOURCE_DIR is the tree of step 2 and the project of step 3 (defaults: the
standard library, and a fresh copy of its json, email and logging packages).
With --helper, step 3 hands whole-file primary scans to the helper process.
A SOURCE_DIR that is no readable directory, or an unknown option, is refused
before any step runs (exit status 2). Ctrl-C ends the job with status 130
(the main road stops as tools/mainroad.py says); output piped into a reader
that stops reading (`| head`) ends it without a traceback.
"""
import argparse
import collections
import glob
import importlib
import os
import subprocess
import sys
import time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import mainroad  # noqa: E402  (this folder's; it imports the engine only when it runs)
BUILD = os.environ.get("TV_BUILD_DIR", os.path.join(ROOT, "build"))
PYTREE = os.path.join(BUILD, "py")
DBGDIR = os.path.join(BUILD, "dbg")

MODULES = [
    "tervan.textkit", "tervan.octetpad", "tervan._quickreach", "tervan.stmtspan",
    "tervan.namefacts", "tervan.treeprobe", "tervan.blockfact", "tervan.blocktextstore",
    "tervan.deduceframe", "tervan.canonicalize", "tervan.deducewalkers", "tervan.constfinder",
    "tervan.deducequirks", "tervan.blockreader", "tervan.passplanner", "tervan.suggestmaker",
    "tervan.recencymap", "vornbase.destroyable", "syntaxshed.stmtspan",
]


def built(name):
    parts = name.split(".")
    d = os.path.join(PYTREE, *parts[:-1])
    return os.path.isdir(d) and any(
        f.startswith(parts[-1] + ".") and f.endswith(".so") for f in os.listdir(d))


def load_modules():
    print("== Modules")
    failed = 0
    for name in MODULES:
        if not built(name):
            print("  %-24s not built" % name)
            continue
        t0 = time.perf_counter()
        try:
            mod = importlib.import_module(name)
        except Exception as exc:  # report and go on with the others
            failed += 1
            print("  %-24s FAILED: %s: %s" % (name, type(exc).__name__, exc))
            continue
        capi = getattr(mod, "__tv_capi__", {})
        print("  %-24s loaded in %6.1f ms, %3d native exports"
              % (name, (time.perf_counter() - t0) * 1000, len(capi)))
    return failed


def tree_files(src_dir):
    """The .py files of a tree, hidden folders left out. Links to folders
    are not followed: one to the tree itself, or to a folder above it,
    would list the tree again at every depth."""
    found = []
    for dirpath, dirnames, filenames in os.walk(src_dir):
        dirnames[:] = [d for d in dirnames if not d.startswith(".")]
        found.extend(os.path.join(dirpath, f) for f in filenames if f.endswith(".py") and not f.startswith("."))
    return sorted(found)


def scan_tree(src_dir):
    """Splits every file of a tree into statement spans through the per-file
    span cache, which names every span's scope, and reports the scopes."""
    stmtspan = importlib.import_module("tervan.stmtspan")
    spanstore = importlib.import_module("tervan.spanstore")
    blocktextstore = importlib.import_module("tervan.blocktextstore")
    print("== Scanning %s" % src_dir)
    files = tree_files(src_dir)
    counts = collections.Counter()
    nspans = ntokens = nlines = nscopes = 0
    deepest = ""
    t0 = time.perf_counter()
    for path in files:
        try:
            with open(path, "rb") as f:
                text = f.read()
        except OSError:
            continue
        cache = spanstore.CStmtSpanCache(text)
        spans = cache._fLogicalList
        nspans += len(spans)
        for sp in spans:
            ntokens += sp.fTokenCount
            nlines += sp.fLineCount
            counts[sp.fType] += 1
            if sp.fType not in (stmtspan.kClassDef, stmtspan.kFunctionDef):
                continue
            scope = blocktextstore.GetFullNameForScopeDef(sp)
            nscopes += 1
            if scope.count(".") > deepest.count("."):
                deepest = scope
        cache.destroy()
    dt = time.perf_counter() - t0
    print("  %d files, %d physical lines, %d logical lines, %d tokens in %.2f s (%.0f logical lines/s)"
          % (len(files), nlines, nspans, ntokens, dt, nspans / dt if dt else 0))
    print("  %d class and function scopes; deepest: %s" % (nscopes, deepest))
    print("  most common line types:")
    for ltype, n in counts.most_common(8):
        print("    %-28s %d" % (ltype, n))


def find_interpreter(version):
    for d in sorted(glob.glob("/root/.pyenv/versions/%s.*" % version)):
        exe = os.path.join(d, "bin", "python")
        if os.access(exe, os.X_OK):
            return exe
    return None


def colorsys_target(py):
    """(test script, library module, breakpoint line) of an interpreter's own
    test_colorsys.py and colorsys.rgb_to_hsv, or None."""
    prefix = subprocess.run([py, "-c", "import sys; print(sys.prefix)"],
                            capture_output=True, text=True).stdout.strip()
    libdirs = glob.glob(os.path.join(prefix, "lib", "python[0-9].*"))
    if not libdirs:
        return None
    script = os.path.join(libdirs[0], "test", "test_colorsys.py")
    target = os.path.join(libdirs[0], "colorsys.py")
    if not (os.path.exists(script) and os.path.exists(target)):
        return None
    with open(target) as f:
        lines = f.readlines()
    # The first statement of rgb_to_hsv.
    line = next(i + 2 for i, l in enumerate(lines) if l.startswith("def rgb_to_hsv"))
    while not lines[line - 1].strip() or lines[line - 1].lstrip().startswith(("#", '"', "'")):
        line += 1
    return script, target, line


def report_stops(args, env):
    """Runs a debugger command and prints the stops it reports."""
    r = subprocess.run(args, capture_output=True, text=True, env=env, timeout=300)
    stops = [l for l in r.stdout.splitlines() if l.startswith("stopped at")]
    for l in stops:
        print("  " + l)
    if r.returncode != 0 or not stops:
        print("  debugger run failed (exit %d)" % r.returncode)
        print("  " + "\n  ".join((r.stdout + r.stderr).splitlines()[-10:]))
        return 1
    return 0


def debugger_env():
    env = dict(os.environ)
    env["STEPWATCH_DIR"] = DBGDIR
    env["PYTHONPATH"] = os.pathsep.join([PYTREE, DBGDIR])
    return env


def run_debugger():
    """Runs a standard-library test script under the tracer with a breakpoint
    in the library module it tests, and prints where it stopped."""
    py = find_interpreter("3.11") or sys.executable
    target = colorsys_target(py)
    if not os.path.exists(os.path.join(DBGDIR, "stepwatch.so")) or target is None:
        print("== Debugger: not built, or no test script found")
        return 0
    script, module, line = target
    print("== Debugger (stepwatch, %s): %s, breakpoint at %s:%d" % (py, script, module, line))
    return report_stops([py, "-m", "debughub", "--break", "%s:%d" % (module, line),
                         "--commands", "step_over,step_over", "--max-stops", "3", script],
                        debugger_env())


MONITORING_DRIVER = r"""
import sys, types
import debughub_monitoring as dm
script, target, line = sys.argv[1], sys.argv[2], int(sys.argv[3])
def on_stop(session, frame, reason, thread):
    print("stopped at %s:%d (%s) [%s]" % (frame.f_code.co_filename, frame.f_lineno,
                                         frame.f_code.co_name, reason))
    return None  # continue
session = dm.MonitoringSession(on_stop)
session.set_break(target, line, temporary=True)
main = types.ModuleType("__main__")
main.__file__ = script
sys.modules["__main__"] = main
sys.argv = [script]
with open(script, "rb") as f:
    code = compile(f.read(), script, "exec")
session.start()
try:
    try:
        exec(code, main.__dict__)
    except SystemExit:
        pass
finally:
    session.stop()
"""


def run_monitoring_debugger():
    """The same stop through the monitoring back end (3.12 and later)."""
    py = find_interpreter("3.12") or find_interpreter("3.13")
    target = colorsys_target(py) if py else None
    if not os.path.exists(os.path.join(DBGDIR, "eventhooks.so")) or target is None:
        print("== Monitoring debugger: no 3.12+ interpreter, or eventhooks not built")
        return 0
    script, module, line = target
    print("== Monitoring debugger (eventhooks, %s): %s, breakpoint at %s:%d" % (py, script, module, line))
    return report_stops([py, "-c", MONITORING_DRIVER, script, module, str(line)], debugger_env())


def run_main_road(project, helper):
    """Scan a project, restart, complete (tools/mainroad.py)."""
    if not (built("tervan.passplanner") and built("tervan.blockreader") and built("tervan.suggestmaker")):
        print("== Main road: the planner, scanners or completions are not built")
        return 0
    # After "--" a project whose name begins with a dash is no option.
    args = (["--helper"] if helper else []) + (["--", project] if project else [])
    return mainroad.main(args)


def parse_args(argv):
    ap = argparse.ArgumentParser(prog="main.py", description="Loads the engine, scans a source tree, takes the "
                                 "main road over it and runs the debugger core.")
    ap.add_argument("source_dir", nargs="?", metavar="SOURCE_DIR",
                    help="tree to scan, and the main road's project (default: the standard library, and a "
                    "copy of its json, email and logging packages)")
    ap.add_argument("--helper", action="store_true",
                    help="the main road hands whole-file primary scans to the helper process")
    args = ap.parse_args(argv)
    if args.source_dir is not None:
        problem = mainroad.project_problem(args.source_dir)
        if problem:
            ap.error(problem)
    return args


def main(argv):
    args = parse_args(argv[1:])
    if not any(built(name) for name in MODULES):
        # every step would say "not built" and the job end as passed
        print("main.py: no module is built in %s (build with tools/build.sh; TV_BUILD_DIR names the build)"
              % PYTREE, file=sys.stderr)
        return 1
    # A tree's file names may hold any bytes.
    sys.stdout.reconfigure(errors="backslashreplace")
    sys.path.insert(0, PYTREE)
    # The main road's processes import the same tree.
    os.environ["PYTHONPATH"] = os.pathsep.join([PYTREE] + [p for p in [os.environ.get("PYTHONPATH")] if p])
    project = args.source_dir
    src = project or os.path.dirname(os.__file__)
    try:
        failed = load_modules()
        if built("tervan.stmtspan") and built("syntaxshed.stmtspan") and built("tervan.blocktextstore"):
            scan_tree(src)
        status = run_main_road(project, args.helper)
        if status > 128:
            return status  # stopped by a signal: nothing more runs
        failed += status
        failed += run_debugger()
        failed += run_monitoring_debugger()
    except KeyboardInterrupt:
        print("== interrupted")
        return 130
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(mainroad.run_cli(lambda _argv: main(sys.argv)))
