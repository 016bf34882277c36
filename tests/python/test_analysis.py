"""velk.analysis and `velk inspect --workers/--scheduler`: a Parquet dataset
from a local Dask cluster holds the same rows, in the same order, as the
single-process run; pyarrow and DuckDB read it back."""
import json
import subprocess
import sys

import pytest

from capture_pcaps import variant

pq = pytest.importorskip("pyarrow.parquet")
duckdb = pytest.importorskip("duckdb")
distributed = pytest.importorskip("dask.distributed")
pytestmark = pytest.mark.timeout(300)


@pytest.fixture(scope="module")
def captures(tmp_path_factory):
    root = tmp_path_factory.mktemp("shards")
    shapes = [("ethernet", 4, None, False), ("vlan", 4, 50, True), ("sll", 6, 200, True), ("raw", 4, None, False),
              ("null", 6, 7, True), ("ethernet", 6, 90, False), ("sll2", 4, None, True), ("ethernet", 4, 3, True)]
    for i, (link, family, pieces, reorder) in enumerate(shapes):
        data, _ = variant(link, family, pieces, reorder, seed=i)
        (root / f"shard{i}.pcap").write_bytes(data)
    (root / "broken.pcap").write_bytes(b"\xd4\xc3\xb2\xa1\x02\x00")
    return root


def single_process_rows(root):
    out = subprocess.run([sys.executable, "-m", "velk", "inspect", "--json", str(root)], capture_output=True,
                         text=True, timeout=120)
    assert out.returncode == 1 and "broken.pcap" in out.stderr
    return [json.loads(line) for line in out.stdout.splitlines()]



def test_local_cluster_rows_equal_the_single_process_run(captures, tmp_path):
    import velk.analysis
    expected = single_process_rows(captures)
    problems = []
    with distributed.LocalCluster(n_workers=2, threads_per_worker=1, processes=True, dashboard_address=None,
                                  scheduler_port=0) as cluster, distributed.Client(cluster) as client:
        result = velk.analysis.to_parquet([str(captures)], str(tmp_path / "dataset"), client=client,
                                          row_group_size=5, on_error=lambda p, m: problems.append(p))
        streamed = list(velk.analysis.inspect([str(captures)], client=client, on_error=lambda p, m: None))
    assert problems == [str(captures / "broken.pcap")]
    assert result["rows"] == len(expected) and result["files"] == 9
    dataset = pq.read_table(tmp_path / "dataset").to_pylist()
    assert dataset == expected
    assert streamed == expected
    here = list(velk.analysis.inspect([str(captures)], on_error=lambda p, m: None))
    assert here == expected
    counts = dict(duckdb.sql(f"select ja4, count(*) from read_parquet('{tmp_path / 'dataset'}/*.parquet') "
                             "group by ja4").fetchall())
    assert counts == result["ja4s"]


def test_command_with_workers_writes_the_same_dataset(captures, tmp_path):
    expected = single_process_rows(captures)
    out = subprocess.run([sys.executable, "-m", "velk", "inspect", str(captures), "--workers", "2", "--format",
                          "parquet", "--output", str(tmp_path / "hellos")], capture_output=True, text=True,
                         timeout=240)
    assert out.returncode == 1, out.stderr
    assert [line for line in out.stderr.splitlines() if line.startswith("velk:")] == [
        f"velk: {str(captures / 'broken.pcap')!r}: unreadable capture: the input ends inside its file header"]
    assert pq.read_table(tmp_path / "hellos").to_pylist() == expected
