"""A short end-to-end run of the package on a local Spark session."""
import os
import sys

os.environ.setdefault("PYSPARK_PYTHON", sys.executable)

from pyspark.sql import SparkSession

import spark
from tovaq import registry


def main():
    session = (
        SparkSession.builder.master("local[2]")
        .appName("spark-quickstart")
        .config("spark.ui.enabled", "false")
        .config("spark.ui.showConsoleProgress", "false")
        .config("spark.sql.shuffle.partitions", "2")
        .config("spark.driver.bindAddress", "127.0.0.1")
        .getOrCreate()
    )
    session.sparkContext.setLogLevel("ERROR")

    print("registered with the host:")
    for record in registry.registrations:
        print(f"  {record.kind:18} {record.name or '-':20} {record.frame_type.__name__}")

    rows = [(i % 2, (i * 7) % 3 % 2, "ab"[i % 2]) for i in range(1000)]
    frame = session.createDataFrame(rows, ["prediction", "label", "group"])
    print("accuracy:", registry.calculate("accuracy", frame, pred="prediction", label="label"))
    print("demographic parity:", registry.calculate("demographic_parity", frame, pred="prediction", positive_outcome_label=1))
    session.stop()


if __name__ == "__main__":
    main()
