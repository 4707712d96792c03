"""The analysis database of the host: records of per-scope facts kept per
file in a SQLite file."""
