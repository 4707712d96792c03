"""Training run of the profile-guided build: the work the modules are tuned for.

    python3 tools/pgo_train.py BUILD_PY

With the instrumented modules under BUILD_PY (tools/build.sh builds them):
whole-file primary scans of every file of a few standard-library packages,
then the main road (first scan, restart and read-back, completions) on a copy
of those packages. Each process writes its part of the profile when it ends.
"""
import os
import shutil
import subprocess
import sys
import sysconfig
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
kPackages = ('asyncio', 'concurrent', 'xml', 'http', 'urllib', 'importlib', 'unittest')


def package_files(stdlib):
    found = []
    for pkg in kPackages:
        for dirpath, dirnames, filenames in os.walk(os.path.join(stdlib, pkg)):
            dirnames[:] = sorted(d for d in dirnames if d != '__pycache__' and not d.startswith('test'))
            found.extend(os.path.join(dirpath, n) for n in sorted(filenames) if n.endswith('.py'))
    return found


def primary_scans(paths, tmp):
    import singleton
    import tervan.blockfact as bf
    import tervan.blockreader as br
    from screenkit import widgetglue
    from tervan import factbase
    from vornbase import analysis, location
    from vornutils import savable

    reg = singleton.GetSingletons()
    reg.fSavableMgr = savable.CSavableManager(1000)
    reg.fCacheMgr = savable.CCacheManager()
    mgr = analysis.CAnalysisManager()
    reg.fAnalysisMgr = mgr
    mgr.fFactBase = factbase.CFactBase(os.path.join(tmp, 'facts.db'), poll_interval_ms=0)
    mgr.fPrimaryScanName = ':p'
    ic = bf.CInfoCacheImpl(mgr, None)
    mgr.fInfoCache = ic
    ic.SetScanNames([':p', ':s'])
    for path in paths:
        scanner = br.CWholeFilePrimaryScanner(location.CreateFromName(path), ':p')
        scanner.Scan(1e18)
        scanner.destroy()
    ic.destroy()
    mgr.DestroyBlockTextStore()
    mgr.fFactBase.destroy()
    widgetglue.clear()


def main():
    pytree = os.path.abspath(sys.argv[1])
    if '--scans' in sys.argv:
        sys.path.insert(0, pytree)
        tmp = tempfile.mkdtemp(prefix='tv_pgo_')
        try:
            primary_scans(package_files(sysconfig.get_paths()['stdlib']), tmp)
        finally:
            shutil.rmtree(tmp, ignore_errors=True)
        return 0
    env = dict(os.environ, PYTHONPATH=pytree)
    # The scans in a process of their own, with nothing else imported.
    subprocess.run([sys.executable, os.path.abspath(__file__), pytree, '--scans'], env=env, check=True,
                   stdout=subprocess.DEVNULL)
    tmp = tempfile.mkdtemp(prefix='tv_pgo_')
    try:
        stdlib = sysconfig.get_paths()['stdlib']
        project = os.path.join(tmp, 'project')
        for pkg in kPackages:
            shutil.copytree(os.path.join(stdlib, pkg), os.path.join(project, pkg),
                            ignore=shutil.ignore_patterns('__pycache__', 'test', 'tests'))
        subprocess.run([sys.executable, os.path.join(HERE, 'mainroad.py'), project], env=env, check=True,
                       stdout=subprocess.DEVNULL)
    finally:
        shutil.rmtree(tmp, ignore_errors=True)
    return 0


if __name__ == '__main__':
    sys.exit(main())
