"""Utilities of the host: exception reporting (`reflect`) and callback
helpers (`callutils`)."""
