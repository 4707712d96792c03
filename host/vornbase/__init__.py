"""Base services of the host: resource locations, type tests, the singleton
registry and the signal-carrying base class (native module `destroyable`)."""
