"""How every benchmark prints a repeated figure: "median [min - max]".

The benchmark scripts run from this folder, so `import figures` finds it.
"""

from __future__ import annotations

import statistics
from collections.abc import Sequence


def spread(values: Sequence[float], digits: int = 3, scale: float = 1.0) -> str:
  """The median of `values` (each times `scale`) and their range."""
  v = [x * scale for x in values]
  return f"{statistics.median(v):.{digits}f} [{min(v):.{digits}f} - {max(v):.{digits}f}]"


def median_ratio(numerator: Sequence[float], denominator: Sequence[float]) -> float:
  """The median of one figure divided by the median of its rival's."""
  return statistics.median(numerator) / statistics.median(denominator)
