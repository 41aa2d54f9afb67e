"""``python -m pykelvarn``: the command line of :mod:`pykelvarn.cli`."""
import sys

from pykelvarn.cli import main

if __name__ == "__main__":
    # Worker processes of a local cluster then run this file again by its path (multiprocessing
    # skips a package's __main__ run as a module), and so import pykelvarn first: from there they
    # leave Ctrl+C to this process (see pykelvarn.IGNORE_INTERRUPTS).
    sys.modules["__main__"].__spec__ = None
    sys.exit(main())
