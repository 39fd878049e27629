"""Opens the table the native example wrote with outside readers: pyiceberg
plans and reads it from its metadata file, duckdb reads one data file."""
import sys

import duckdb
from pyiceberg.table import StaticTable

metadata = sys.argv[1]
table = StaticTable.from_metadata(metadata)
print(f"pyiceberg: schema {[f.name for f in table.schema().fields]}, "
      f"snapshot {table.current_snapshot().snapshot_id}")
files = [task.file.file_path for task in table.scan().plan_files()]
rows = table.scan(selected_fields=("id", "text")).to_arrow()
print(f"pyiceberg: {len(files)} data files, {rows.num_rows} rows; first: {rows.slice(0, 1).to_pylist()}")
(count,), = duckdb.sql(f"select count(*) from read_parquet('{files[0]}')").fetchall()
kv = duckdb.sql(f"select decode(key) from parquet_kv_metadata('{files[0]}')").fetchall()
print(f"duckdb: {count} rows in {files[0].rsplit('/', 1)[-1]}, key-value keys {[k for k, in kv]}")
