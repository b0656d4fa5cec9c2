"""What looking into a dump costs next to loading it, measured in one run.

    python benchmarks/bench_dump_header.py [--size-mb 100]

For one dump of an array of the given size (uncompressed, so the payload is the
size asked for), from a local file and from a local HTTP server that honours
Range requests: the time of read_dump_info, verify_dump, dump_imports and
load_dump_trusted against load_dump(return_info=True), and for the URL the body
bytes the server sent. Best of five runs each; the machine may be shared, so
compare ratios within one run rather than across runs.
"""

import argparse
import http.server
import os
import tempfile
import threading
import time

import numpy as np

from zemlon.utils.mtdump import dump_imports, load_dump, load_dump_trusted, read_dump_info, save_dump, verify_dump


class RangeHandler(http.server.BaseHTTPRequestHandler):
    body = b""
    sent = 0

    def do_GET(self):
        data, status = type(self).body, 200
        wanted = self.headers.get("Range")
        if wanted and wanted.startswith("bytes="):
            first, last = (int(v) for v in wanted[6:].split("-"))
            last = min(last, len(data) - 1)
            self.send_response(206)
            self.send_header("Content-Range", f"bytes {first}-{last}/{len(data)}")
            data, status = data[first : last + 1], 206
        else:
            self.send_response(status)
        self.send_header("Content-Length", str(len(data)))
        self.end_headers()
        try:
            self.wfile.write(data)
            type(self).sent += len(data)
        except (BrokenPipeError, ConnectionResetError):
            pass

    def log_message(self, *args):
        pass


def best(f, runs=5):
    times = []
    for _ in range(runs):
        start = time.perf_counter()
        f()
        times.append(time.perf_counter() - start)
    return min(times)


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--size-mb", type=float, default=100.0)
    size = int(parser.parse_args().size_mb * 2**20)
    folder = tempfile.mkdtemp()
    path = os.path.join(folder, "big.mtd")
    array = np.random.default_rng(0).standard_normal(size // 8)
    result = save_dump(array, path, compression=None)
    RangeHandler.body = open(path, "rb").read()

    os.environ["no_proxy"] = "*"
    httpd = http.server.ThreadingHTTPServer(("127.0.0.1", 0), RangeHandler)
    threading.Thread(target=httpd.serve_forever, daemon=True).start()
    url = f"http://127.0.0.1:{httpd.server_address[1]}/big.mtd"

    print(f"dump of {os.path.getsize(path) / 2**20:.1f} MB, load avg {os.getloadavg()[0]:.1f} on {os.cpu_count()} CPUs")
    for source in (path, url):
        where = "file" if source == path else "url "
        full = best(lambda: load_dump(source, return_info=True))
        print(f"{where} load_dump(return_info=True)   {full * 1e3:9.2f} ms")
        for name, call in [
            ("read_dump_info", lambda: read_dump_info(source)),
            ("verify_dump", lambda: verify_dump(source, checksum=result["checksum"])),
            ("dump_imports", lambda: dump_imports(source)),
            ("load_dump_trusted(trusted=[])", lambda: load_dump_trusted(source, [])),
        ]:
            t = best(call)
            print(f"{where} {name:30s} {t * 1e3:9.2f} ms   {t / full:8.4f} of load_dump's time")
        if source == url:
            RangeHandler.sent = 0
            read_dump_info(url)
            print(f"url  read_dump_info body bytes sent by the server: {RangeHandler.sent} of {len(RangeHandler.body)}")
    httpd.shutdown()


if __name__ == "__main__":
    main()
