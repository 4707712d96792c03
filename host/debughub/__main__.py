import sys

from debughub import main

sys.exit(main())
