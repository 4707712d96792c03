"""Stand-ins for the host environment's source tools (the logical-line splitter)."""
