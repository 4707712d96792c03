"""Text helpers of the engine's host side, shared by the analysis modules."""
