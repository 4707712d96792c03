"""Main job: loads every built module of the engine and reports what it found."""
import importlib
import os
import sys
import time

BUILD = os.environ.get("TV_BUILD_DIR", os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))), "build"))
PYTREE = os.path.join(BUILD, "py")

MODULES = [
    "tervan.textkit", "tervan.octetpad", "tervan._quickreach", "tervan.stmtspan",
    "tervan.namefacts", "tervan.treeprobe", "tervan.blockfact", "tervan.blocktextstore",
    "tervan.deduceframe", "tervan.canonicalize", "tervan.deducewalkers", "tervan.constfinder",
    "tervan.deducequirks", "tervan.blockreader", "tervan.passplanner", "tervan.suggestmaker",
    "tervan.recencymap", "vornbase.destroyable",
]


def built(name):
    parts = name.split(".")
    d = os.path.join(PYTREE, *parts[:-1])
    return os.path.isdir(d) and any(f.startswith(parts[-1] + ".") and f.endswith(".so") for f in os.listdir(d))


def main():
    sys.path.insert(0, PYTREE)
    failed = 0
    for name in MODULES:
        if not built(name):
            print("%-24s not built yet" % name)
            continue
        t0 = time.perf_counter()
        try:
            mod = importlib.import_module(name)
        except Exception as exc:  # report and go on with the others
            failed += 1
            print("%-24s FAILED: %s: %s" % (name, type(exc).__name__, exc))
            continue
        capi = getattr(mod, "__tv_capi__", {})
        print("%-24s loaded in %.1f ms, %d native exports" % (name, (time.perf_counter() - t0) * 1000, len(capi)))
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
