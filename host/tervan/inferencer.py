"""The host side of type inference requests. The scan planner imports it
with the engine's modules; nothing else of it is needed here."""
