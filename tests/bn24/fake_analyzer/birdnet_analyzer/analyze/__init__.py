from birdnet_analyzer.analyze.core import analyze

__all__ = ["analyze"]
