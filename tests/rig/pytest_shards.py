"""A pytest plugin that runs one shard of the collected tests: with
LUMERK_TOTAL_SHARDS and LUMERK_SHARD_INDEX set, the run keeps the
INDEX-th of TOTAL contiguous runs of the tests in their collected order
(a file's tests stay together and in order, but for the file cut at a
shard's edge) and deselects the rest. Each shard is a process of its own
with its own session fixtures. Load it with `-p pytest_shards`, this
folder on PYTHONPATH."""

from __future__ import annotations

import os


def _shard() -> tuple[int, int] | None:
    total = os.environ.get("LUMERK_TOTAL_SHARDS", "")
    index = os.environ.get("LUMERK_SHARD_INDEX", "")
    if not total or not index:
        return None
    total_n, index_n = int(total), int(index)
    if total_n < 1 or not 0 <= index_n < total_n:
        raise ValueError(f"shard {index} of {total} does not exist")
    return index_n, total_n


def pytest_collection_modifyitems(config, items):
    shard = _shard()
    if shard is None:
        return
    index, total = shard
    begin = len(items) * index // total
    end = len(items) * (index + 1) // total
    kept = items[begin:end]
    deselected = items[:begin] + items[end:]
    if deselected:
        config.hook.pytest_deselected(items=deselected)
    items[:] = kept
