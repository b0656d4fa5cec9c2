"""Writes the golden dumps of this folder. Run once, by hand, when a new kind
of golden file is added; never regenerate existing ones: every later version
of the package must read the files exactly as they were committed.

    python tests/golden/make_golden.py
"""

from pathlib import Path

from zemlon.utils.mtdump import save_dump

HERE = Path(__file__).parent
KEY = bytes(range(32))  # the test key: bytes 0..31
GOLDEN_OBJ = {
    "name": "golden",
    "values": [1, 2.5, -3, None, True],
    "nested": {"tuple": (1, "two"), "bytes": b"\x00\x01\xfe\xff", "set": {3, 4}},
    "text": "Grüße, 世界",
}


def main():
    scale = 3
    dumps = {
        "plain_pickle.mtd": (GOLDEN_OBJ, {"compression": None}),
        "zstd_pickle.mtd": (GOLDEN_OBJ, {}),
        "encrypted_pickle.mtd": (GOLDEN_OBJ, {"passphrase": KEY}),
        "dill_function.mtd": ({"scale": lambda v: v * scale, "data": GOLDEN_OBJ}, {"serializer": "dill"}),
    }
    for name, (obj, kwargs) in dumps.items():
        path = HERE / name
        if path.exists():
            print("kept", name)
            continue
        save_dump(obj, path, meta={"golden": name}, **kwargs)
        print("wrote", name)


if __name__ == "__main__":
    main()
