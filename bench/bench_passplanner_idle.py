"""Lengths of the planner's idle calls while it scans real code to the end.

Copies of the standard library's json and email packages are put in a
temporary project folder, queued for their whole-file primary scans and
scanned by the idle driver until nothing is left (primary and derived scans,
the builtins and typing modules and the modules their imports name). Every
call of the planner's idle callback is timed; reported: the number of calls,
the slice the driver gives each call, the median, 99th percentile and
longest call, how many calls ran more than 20 ms past their slice, and the
total time. With --helper the whole-file primary scans run in the helper
process.

Goal: no idle call runs more than 20 ms past its slice.

Run:  python3 bench/bench_passplanner_idle.py [--helper] [--repeat N]
(the build tree must be importable: it is added to sys.path from build/py).
"""
import argparse
import os
import shutil
import sys
import tempfile
import time
import types

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.environ.get("TV_PYTREE", os.path.join(os.path.dirname(HERE), "build", "py")))

import tervan.blockfact as bf  # noqa: E402
from screenkit import widgetglue  # noqa: E402
from tervan import factbase, helperprocess  # noqa: E402
from tervan import passplanner as pp  # noqa: E402
from vornbase import analysis, location  # noqa: E402
from vornutils import savable  # noqa: E402

PRIMARY, DERIVED = ":p", ":d"
STDLIB = os.path.dirname(os.__file__)


def make_project(root):
    proj = os.path.join(root, "proj")
    for pkg in ("json", "email"):
        shutil.copytree(os.path.join(STDLIB, pkg), os.path.join(proj, pkg),
                        ignore=shutil.ignore_patterns("__pycache__"))
    locs = []
    for d, _dirs, files in os.walk(proj):
        locs.extend(location.CreateFromName(os.path.join(d, f)) for f in sorted(files) if f.endswith(".py"))
    return proj, sorted(locs)


def timed_glue(durations):
    def idle_add(callback, *args, **kwargs):
        def timed():
            start = time.perf_counter()
            try:
                return callback()
            finally:
                durations.append(time.perf_counter() - start)
        return widgetglue.idle_add(timed, *args, **kwargs)

    glue = types.SimpleNamespace(**{k: getattr(widgetglue, k) for k in dir(widgetglue) if not k.startswith("__")})
    glue.idle_add = idle_add
    return glue


def run_once(root, factory, locs, helper, n):
    savable.InstallFileManagers(poll_interval_ms=0)
    mgr = analysis.InstallAnalysisManager(analysis.CAnalysisManager(factory))
    mgr.fFactBase = factbase.CFactBase(os.path.join(root, "facts%d.db" % n), poll_interval_ms=0)
    mgr.fPrimaryScanName, mgr.fDerivedScanName = PRIMARY, DERIVED
    ic = mgr.fInfoCache = bf.CInfoCacheImpl(mgr, mgr.fLocCache)
    ic.SetScanNames([PRIMARY, DERIVED])
    planner = pp.CPassPlanner(widgetglue.PRIORITY_LOW_IDLE, mgr)
    planner._fScanQueue.SetScansToOrder({PRIMARY: 0, DERIVED: 1})
    mgr.fPassPlanner = planner
    durations = []
    saved_glue = pp.widgetglue
    pp.widgetglue = timed_glue(durations)
    support = None
    try:
        if helper:
            support = helperprocess.CHelperProcessSupport(mgr)
            support.Start()
        start = time.perf_counter()
        planner.AddPairsToPrimaryQueue([(loc, "*") for loc in locs])
        done = lambda: planner.QueuesEmpty() and planner._fIdleProcId is None  # noqa: E731
        if not widgetglue.run_until(done, 1800):
            raise RuntimeError("scanning did not end")
        total = time.perf_counter() - start
    finally:
        pp.widgetglue = saved_glue
        if support is not None:
            support.Stop()
        planner.destroy()
        ic.destroy()
        mgr.fFactBase.destroy()
        widgetglue.clear()
    return durations, total


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--helper", action="store_true", help="whole-file primary scans in the helper process")
    ap.add_argument("--repeat", type=int, default=1)
    args = ap.parse_args()
    compiled = pp.deducecore.__file__.endswith((".so", ".pyd"))
    slice_ = 0.05 if (sys.flags.optimize or compiled) else 0.1
    root = tempfile.mkdtemp(prefix="bench_idle_")
    try:
        proj, locs = make_project(root)
        factory = analysis.CAnalysisFactory(proj)
        print("%d files (json, email), idle slice %.0f ms, helper process %s"
              % (len(locs), slice_ * 1000, "on" if args.helper else "off"))
        for n in range(args.repeat):
            durations, total = run_once(root, factory, locs, args.helper, n)
            ds = sorted(durations)
            over = [d for d in ds if d > slice_ + 0.020]
            print("run %d: %d idle calls in %.2f s; median %.1f ms, p99 %.1f ms, longest %.1f ms "
                  "(%.1f ms past the slice); %d calls more than 20 ms past it"
                  % (n + 1, len(ds), total, ds[len(ds) // 2] * 1000, ds[int(len(ds) * 0.99)] * 1000,
                     ds[-1] * 1000, (ds[-1] - slice_) * 1000, len(over)))
    finally:
        shutil.rmtree(root, ignore_errors=True)


if __name__ == "__main__":
    main()
