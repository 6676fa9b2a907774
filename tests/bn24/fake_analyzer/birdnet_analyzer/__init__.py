"""A stand-in for birdnet-analyzer 2.4 with the same module layout and the
same seams, for fast tests of bn24. Like the real package, importing it makes
the attribute `analyze` a function that hides the subpackage."""

from birdnet_analyzer.analyze import analyze

__all__ = ["analyze"]
