"""Source analysis engine for Python code."""
