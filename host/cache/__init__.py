"""The host's text caches of open files."""
