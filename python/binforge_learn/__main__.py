"""``python -m binforge_learn``: bin a table from the command line (see ``_cli``)."""
from ._cli import main

raise SystemExit(main())
