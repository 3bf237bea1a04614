"""Host helpers."""

from typing import Hashable, List, Sequence


def ensure_mutual_exclusion(first: List[Hashable], others: Sequence[List[Hashable]]) -> None:
    """Make the lists disjoint in place: a name stays in the earliest list holding it (`first`, then `others` in order)."""
    claimed = set(first)
    seen = {id(first)}
    for names in others:
        if id(names) in seen:
            continue
        seen.add(id(names))
        names[:] = [name for name in names if name not in claimed]
        claimed.update(names)
