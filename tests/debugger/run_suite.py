"""Run the debugger test modules under the current interpreter and print one
machine-readable summary line."""
import os
import sys
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)


def main():
    pattern = sys.argv[1] if len(sys.argv) > 1 else 'test_*.py'
    suite = unittest.defaultTestLoader.discover(HERE, pattern=pattern, top_level_dir=HERE)
    result = unittest.TextTestRunner(verbosity=1).run(suite)
    skipped = len(getattr(result, 'skipped', []))
    failed = len(result.failures) + len(result.errors)
    print('SUITE-RESULT run=%d failed=%d skipped=%d' % (result.testsRun, failed, skipped))
    return 1 if failed else 0


if __name__ == '__main__':
    sys.exit(main())
