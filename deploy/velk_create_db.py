"""Makes the database named by its first argument from the SQL text of its second,
unless something is there already (mode 0600). A program of its own, so that it
can run as the account that owns the database's folder."""

import os
import sqlite3
import sys

os.umask(0o077)
if not os.path.lexists(sys.argv[1]):
    db = sqlite3.connect(sys.argv[1])
    db.executescript(sys.argv[2])
    db.commit()
    db.close()
