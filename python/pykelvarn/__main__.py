"""``python -m pykelvarn``: the command line of :mod:`pykelvarn.cli`."""
import sys

from .cli import main

sys.exit(main())
