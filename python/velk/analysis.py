"""ClientHellos of many captures at once, for notebooks and clusters: the
rows of ``velk inspect`` from a list of files and directories, read in this
process or sharded by file over a Dask cluster, and written as a Parquet
dataset (one file per input, ``part-000000.parquet``, ...) that pyarrow,
DuckDB and Spark read.

    import velk.analysis
    for row in velk.analysis.inspect(["captures/"]):
        print(row["ja4"], row["sni"])

    from dask.distributed import Client
    client = Client("tcp://scheduler:8786")
    velk.analysis.to_parquet(["/data/captures"], "/data/hellos", client=client)

Rows are the same, in the same order, whatever the number of workers: each
input is read whole by one worker with the native engine, and the results
are taken in the inputs' order. Inputs must be readable at the same paths
on every worker (a shared file system). Needs ``velk[analysis]``."""
import collections
import contextlib
import importlib
import os
import warnings
from typing import Any, Callable, Dict, Iterator, List, Optional, Sequence, Tuple

from ._capture_files import ROW_FIELDS, expand, iso_time, rows
from ._inspect import COLUMNS, DEFAULT_ROW_GROUP, _guarded, full_rows, parquet_schema, preset_by_ja4

Row = Dict[str, Any]
ErrorCallback = Callable[[str, str], None]
PartlyCallback = Callable[[str, str, int], None]


def files(paths: Sequence[str], on_error: Optional[ErrorCallback] = None) -> List[str]:
    """The inputs ``velk inspect`` reads for |paths|: files as given and the
    capture files under directories, in order (standard input is refused:
    it cannot be sharded)."""
    if "-" in paths:
        raise ValueError("standard input cannot be shared with workers; give files or directories")
    return list(expand(list(paths), on_error or _warn_error))


def _warn_error(path: str, message: str) -> None:
    warnings.warn(f"{path!r}: {message}", RuntimeWarning, stacklevel=3)


def _warn_partly(path: str, message: str, found: int) -> None:
    warnings.warn(f"{path!r}: {message}; partly read: {found} ClientHellos before it", RuntimeWarning, stacklevel=3)


Outcome = Tuple[List[Row], List[Tuple[str, str]], List[Tuple[str, str, int]]]


def shard_rows(path: str) -> Outcome:
    """The rows of one input, and its errors and partial reads (run on a
    worker)."""
    errors: List[Tuple[str, str]] = []
    partly: List[Tuple[str, str, int]] = []
    rows = list(full_rows([path], lambda p, m: errors.append((p, m)), lambda p, m, n: partly.append((p, m, n))))
    return rows, errors, partly


def write_shard(index: int, path: str, directory: str, row_group: int) -> Dict[str, Any]:
    """Writes the rows of one input to ``part-<index>.parquet`` in
    |directory| (run on a worker); returns counts and problems."""
    import pyarrow as pa  # type: ignore[import-not-found,import-untyped,unused-ignore]
    import pyarrow.parquet as pq  # type: ignore[import-not-found,import-untyped,unused-ignore]
    errors: List[Tuple[str, str]] = []
    partly: List[Tuple[str, str, int]] = []
    target = os.path.join(directory, f"part-{index:06d}.parquet")
    temporary = target + ".writing"
    schema = parquet_schema()
    ja4s: collections.Counter[str] = collections.Counter()
    columns: Dict[str, List[Any]] = {c: [] for c in COLUMNS}
    count = 0
    match = preset_by_ja4()
    # Columns straight from the engine's tuples (no dict per row): the same
    # values full_rows gives, in COLUMNS order.
    fields = [columns[c] for c in ROW_FIELDS]
    files, times, presets = columns["file"], columns["time"], columns["preset"]
    with pq.ParquetWriter(temporary, schema) as writer:
        for item in _guarded(path, rows(path), lambda p, m: errors.append((p, m)),
                             lambda p, m, n: partly.append((p, m, n))):
            files.append(path)
            times.append(iso_time(item[0], item[1]))
            for column, value in zip(fields, item[2:12]):
                column.append(value)
            presets.append(match.get(item[8]))
            ja4s[item[8]] += 1
            count += 1
            if len(files) >= row_group:
                writer.write_table(pa.table(columns, schema=schema), row_group_size=row_group)
                for column in columns.values():
                    column.clear()
        if files or count == 0:
            writer.write_table(pa.table(columns, schema=schema), row_group_size=row_group)
    os.replace(temporary, target)
    return {"rows": count, "ja4s": dict(ja4s), "errors": errors, "partly": partly}


@contextlib.contextmanager
def _dask_client(client: Any, scheduler: Optional[str], workers: Optional[int]) -> Iterator[Any]:
    """The client given, one connected to |scheduler|, a local cluster of
    |workers| processes, or None (this process)."""
    if client is not None:
        yield client
        return
    if scheduler is None and workers is None:
        yield None
        return
    distributed: Any = importlib.import_module("dask.distributed")
    if scheduler is not None:
        with distributed.Client(scheduler) as connected:
            yield connected
        return
    # Ephemeral ports and no dashboard: nothing fixed is bound on the machine.
    with distributed.LocalCluster(n_workers=workers, threads_per_worker=1, processes=True, dashboard_address=None,
                                  scheduler_port=0, silence_logs=40) as cluster, distributed.Client(cluster) as local:
        yield local


def inspect(paths: Sequence[str], client: Any = None, on_error: Optional[ErrorCallback] = None,
            on_partly: Optional[PartlyCallback] = None) -> Iterator[Row]:
    """The rows of ``velk inspect --json`` for |paths|, in order: read here,
    or by the workers of a ``dask.distributed.Client`` one input each.
    Unreadable and partly read inputs are reported through the callbacks
    (by default as RuntimeWarning) and the others read on."""
    report_error, report_partly = on_error or _warn_error, on_partly or _warn_partly
    shards = files(paths, report_error)
    if client is None:
        yield from full_rows(shards, report_error, report_partly)
        return
    futures = client.map(shard_rows, shards, pure=False)
    for future in futures:
        rows, errors, partly = future.result()
        for error in errors:
            report_error(*error)
        for item in partly:
            report_partly(*item)
        yield from rows


def to_parquet(paths: Sequence[str], directory: str, client: Any = None, scheduler: Optional[str] = None,
               workers: Optional[int] = None, row_group_size: int = DEFAULT_ROW_GROUP,
               on_error: Optional[ErrorCallback] = None, on_partly: Optional[PartlyCallback] = None) -> Dict[str, Any]:
    """Writes the rows of |paths| as a Parquet dataset in |directory|, one
    file per input, on the Dask |client| (or one for |scheduler|, or a local
    cluster of |workers|; this process if none). Returns the number of
    inputs and rows and the count of each JA4."""
    report_error, report_partly = on_error or _warn_error, on_partly or _warn_partly
    shards = files(paths, report_error)
    os.makedirs(directory, exist_ok=True)
    for name in os.listdir(directory):  # a dataset from an earlier run would mix in
        if name.startswith("part-") and name.endswith(".parquet"):
            os.remove(os.path.join(directory, name))
    row_group = max(1, row_group_size)
    with _dask_client(client, scheduler, workers) as dask_client:
        if dask_client is None:
            results = [write_shard(i, path, directory, row_group) for i, path in enumerate(shards)]
        else:
            futures = dask_client.map(write_shard, range(len(shards)), shards, [directory] * len(shards),
                                      [row_group] * len(shards), pure=False)
            results = dask_client.gather(futures)
    ja4s: collections.Counter[str] = collections.Counter()
    total = 0
    for result in results:
        for error in result["errors"]:
            report_error(*error)
        for item in result["partly"]:
            report_partly(*item)
        ja4s.update(result["ja4s"])
        total += result["rows"]
    return {"files": len(shards), "rows": total, "ja4s": dict(ja4s)}
