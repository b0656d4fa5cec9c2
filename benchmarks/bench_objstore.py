"""Dumps in object storage against what a user would do otherwise, measured in one run.

    python benchmarks/bench_objstore.py [--size-mb 160] [--runs 3]

Starts moto's standalone S3 server (moto[server]) on a free port of 127.0.0.1 and stops it at
the end. For an array of the given size (standard normal float64, barely compressible):

- load: load_dump from the bucket, against pandas' read_pickle of the same array saved by pandas
  with compression="zstd" (the peer a user would pick), and against downloading the dump with
  s3fs and loading the local file; beside them verify_dump of the same dump from the bucket;
- save: save_dump to the bucket, against pandas' to_pickle(compression="zstd") to the bucket,
  and against save_dump to a local file followed by an s3fs upload; beside them an encrypted
  save_dump to the bucket (a save that is not streamed: the dump is collected, then uploaded);
- read_dump_info: the bytes that went over the wire (through a counting relay), next to the size
  of the object.

Best of --runs rounds, the contenders taking turns in each round; the server is a local process sharing the
machine, so compare ratios within one run rather than across runs.
"""

import argparse
import os
import socket
import subprocess
import sys
import tempfile
import threading
import time

import numpy as np
import pandas as pd
import s3fs
from upath import UPath

from zemlon.utils.mtdump import load_dump, read_dump_info, save_dump, verify_dump

MB = 1 << 20


def free_port() -> int:
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


class Relay:
    """Forwards TCP connections to `port` and counts the bytes sent back to the client."""

    def __init__(self, port: int):
        self.port, self.down = port, 0
        self.sock = socket.create_server(("127.0.0.1", 0))
        self.endpoint = f"http://127.0.0.1:{self.sock.getsockname()[1]}"
        self.lock = threading.Lock()
        threading.Thread(target=self.accept, daemon=True).start()

    def accept(self):
        while True:
            try:
                client, _ = self.sock.accept()
            except OSError:
                return
            upstream = socket.create_connection(("127.0.0.1", self.port))
            for s in (client, upstream):  # small requests go at once, as they would without the relay
                s.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
            threading.Thread(target=self.pump, args=(client, upstream, False), daemon=True).start()
            threading.Thread(target=self.pump, args=(upstream, client, True), daemon=True).start()

    def pump(self, src, dst, count):
        try:
            while data := src.recv(1 << 16):
                dst.sendall(data)
                if count:
                    with self.lock:
                        self.down += len(data)
        except OSError:
            pass
        for s in (src, dst):
            try:
                s.shutdown(socket.SHUT_RDWR)
            except OSError:
                pass


def best_of(contenders, runs):
    """Best time of each contender over `runs` rounds, the contenders taking turns in each round."""
    times = {name: [] for name, _ in contenders}
    for _ in range(runs):
        for name, fn in contenders:
            t = time.perf_counter()
            fn()
            times[name].append(time.perf_counter() - t)
    return {name: min(ts) for name, ts in times.items()}


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--size-mb", type=int, default=160)
    parser.add_argument("--runs", type=int, default=3)
    args = parser.parse_args()

    os.environ.setdefault("no_proxy", "*")
    port = free_port()
    server = subprocess.Popen([sys.executable, "-m", "moto.server", "-H", "127.0.0.1", "-p", str(port)],
                              stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    try:
        for _ in range(600):
            try:
                socket.create_connection(("127.0.0.1", port), timeout=1).close()
                break
            except OSError:
                time.sleep(0.1)
        run(port, args)
    finally:
        server.terminate()
        server.wait(10)


def run(port, args):
    endpoint = f"http://127.0.0.1:{port}"
    options = {"key": "testing", "secret": "testing",
               "client_kwargs": {"endpoint_url": endpoint, "region_name": "us-east-1"}}
    fs = s3fs.S3FileSystem(**options)
    import boto3

    boto3.client("s3", endpoint_url=endpoint, region_name="us-east-1", aws_access_key_id="testing",
                 aws_secret_access_key="testing").create_bucket(Bucket="bench")
    array = np.random.default_rng(0).standard_normal(args.size_mb * MB // 8)
    folder = tempfile.mkdtemp()
    local = os.path.join(folder, "array.mtd")
    where = UPath("s3://bench/array.mtd", **options)

    print(f"{args.size_mb} MB float64 array, moto S3 server on 127.0.0.1, best of {args.runs}")

    # ---- save ----
    def ours():
        save_dump(array, where)

    def pandas_save():
        pd.to_pickle(array, "s3://bench/array.pkl.zst", compression="zstd", storage_options=options)

    def local_then_upload():
        save_dump(array, local)
        fs.put_file(local, "bench/uploaded.mtd")

    def ours_encrypted():
        save_dump(array, UPath("s3://bench/encrypted.mtd", **options), passphrase="auto")

    report("save", best_of([("save_dump to the bucket", ours), ("pandas to_pickle(zstd)", pandas_save),
                            ("save_dump locally + s3fs upload", local_then_upload),
                            ("save_dump encrypted to the bucket", ours_encrypted)], args.runs))

    # ---- load ----
    result = save_dump(array, where)
    sizes = {"dump": fs.size("bench/array.mtd"), "pandas zstd pickle": fs.size("bench/array.pkl.zst")}

    def ours_load():
        assert load_dump(**result).shape == array.shape

    def pandas_load():
        assert pd.read_pickle("s3://bench/array.pkl.zst", compression="zstd", storage_options=options).shape == array.shape

    def download_then_load():
        fs.get_file("bench/array.mtd", local)
        assert load_dump(local, checksum=result["checksum"]).shape == array.shape

    def ours_verify():
        verify_dump(**result)

    report("load", best_of([("load_dump from the bucket", ours_load), ("pandas read_pickle(zstd)", pandas_load),
                            ("s3fs download + load_dump", download_then_load),
                            ("verify_dump from the bucket", ours_verify)], args.runs))
    print("  object sizes: " + ", ".join(f"{k} {v / MB:.1f} MB" for k, v in sizes.items()))

    # ---- read_dump_info ----
    relay = Relay(port)
    relayed = {**options, "client_kwargs": {**options["client_kwargs"], "endpoint_url": relay.endpoint}}
    read_dump_info("s3://bench/array.mtd", storage_options=relayed)  # connects once, outside the count
    before = relay.down
    t = time.perf_counter()
    read_dump_info("s3://bench/array.mtd", storage_options=relayed)
    elapsed = time.perf_counter() - t
    moved = relay.down - before
    print(f"read_dump_info: {moved} bytes received (headers included) of a {sizes['dump'] / MB:.1f} MB object, "
          f"{elapsed * 1000:.1f} ms")


def report(title, timings):
    first = next(iter(timings.values()))
    print(f"{title}:")
    for name, seconds in timings.items():
        print(f"  {name:34s} {seconds:7.3f} s   {seconds / first:5.2f} x ours")


if __name__ == "__main__":
    main()
