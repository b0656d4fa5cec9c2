#!/usr/bin/env python
"""Check a built zemlon wheel before anyone installs it.

    python tools/check_wheel.py [--platform manylinux_2_17_x86_64] dist/zemlon-*.whl

The wheel must hold exactly: the one extension module, the type stubs of
stubs/zemlon-stubs, and the .dist-info (metadata, entry points, license files,
WHEEL, RECORD) -- no build tree, no tests, no Python sources. Its metadata
must carry pyproject.toml's version, Python range, dependencies and extras, and
its extension must be stripped (no symbol table, no debug sections) and export
only the module's init function. Exits non-zero with every problem listed.
"""

from __future__ import annotations

import argparse
import email.parser
import re
import struct
import sys
import tomllib
import zipfile
from pathlib import Path

from packaging.requirements import Requirement
from packaging.specifiers import SpecifierSet

ROOT = Path(__file__).resolve().parent.parent
EXTENSION = "zemlon.cpython-313-x86_64-linux-gnu.so"


def elf_sections(data: bytes) -> list[tuple[str, int, int, int]]:
    """(name, offset, size, link) of every section of a 64-bit little-endian ELF file, in order."""
    if data[:6] != b"\x7fELF\x02\x01":
        raise ValueError("not a 64-bit little-endian ELF file")
    (shoff,) = struct.unpack_from("<Q", data, 0x28)
    shentsize, shnum, shstrndx = struct.unpack_from("<HHH", data, 0x3A)
    headers = [struct.unpack_from("<IIQQQQII", data, shoff + i * shentsize) for i in range(shnum)]
    names_at = headers[shstrndx][4]
    return [(c_string(data, names_at + h[0]), h[4], h[5], h[6]) for h in headers]


def c_string(data: bytes, at: int) -> str:
    return data[at:data.index(b"\0", at)].decode()


def exported_symbols(data: bytes, sections: list) -> list[str]:
    """Names of the defined global or weak symbols in the dynamic symbol table."""
    _, offset, size, link = next(s for s in sections if s[0] == ".dynsym")
    strings_at = sections[link][1]
    names = []
    for at in range(offset, offset + size, 24):
        name_off, info, _other, shndx = struct.unpack_from("<IBBH", data, at)
        if shndx != 0 and info >> 4 in (1, 2):  # defined; STB_GLOBAL or STB_WEAK
            names.append(c_string(data, strings_at + name_off))
    return names


def check(wheel_path: Path, platform: str | None) -> list[str]:
    problems = []
    project = tomllib.loads((ROOT / "pyproject.toml").read_text(encoding="utf-8"))["project"]
    version = project["version"]
    info_dir = f"zemlon-{version}.dist-info"

    m = re.fullmatch(r"zemlon-(?P<v>[^-]+)-(?P<py>[^-]+)-(?P<abi>[^-]+)-(?P<plat>[^-]+)\.whl", wheel_path.name)
    if not m:
        return [f"unexpected wheel file name {wheel_path.name}"]
    if (m["v"], m["py"], m["abi"]) != (version, "cp313", "cp313"):
        problems.append(f"wheel {wheel_path.name} is not zemlon {version} for cp313-cp313")
    if platform and platform not in m["plat"].split("."):
        problems.append(f"wheel platform tags {m['plat']} lack {platform}")

    stubs = {f"zemlon-stubs/{p.relative_to(ROOT / 'stubs' / 'zemlon-stubs').as_posix()}"
             for p in (ROOT / "stubs" / "zemlon-stubs").rglob("*.pyi")}
    licenses = {f"{info_dir}/licenses/{p}" for p in ["LICENSE", *sorted(
        q.relative_to(ROOT).as_posix() for q in (ROOT / "LICENSES").glob("*.txt"))]}
    expected = {EXTENSION, *stubs, *licenses,
                *(f"{info_dir}/{n}" for n in ("METADATA", "WHEEL", "RECORD", "entry_points.txt"))}

    with zipfile.ZipFile(wheel_path) as zf:
        names = {n for n in zf.namelist() if not n.endswith("/")}
        for n in sorted(names - expected):
            problems.append(f"unexpected file in the wheel: {n}")
        for n in sorted(expected - names):
            problems.append(f"missing from the wheel: {n}")
        if problems:
            return problems

        meta = email.parser.Parser().parsestr(zf.read(f"{info_dir}/METADATA").decode("utf-8"))
        wanted = {"Name": "zemlon", "Version": version, "License-Expression": project["license"]}
        for key, value in wanted.items():
            if meta.get(key) != value:
                problems.append(f"METADATA {key} is {meta.get(key)!r}, not {value!r}")
        if SpecifierSet(meta.get("Requires-Python", "")) != SpecifierSet(project["requires-python"]):
            problems.append(f"METADATA Requires-Python is {meta.get('Requires-Python')!r}")
        extras = set(meta.get_all("Provides-Extra") or [])
        if extras != set(project["optional-dependencies"]):
            problems.append(f"METADATA extras {sorted(extras)} differ from pyproject's")
        requires = [Requirement(r) for r in meta.get_all("Requires-Dist") or []]
        plain = {str(r) for r in requires if r.marker is None}
        if plain != {str(Requirement(r)) for r in project["dependencies"]}:
            problems.append(f"METADATA dependencies {sorted(plain)} differ from pyproject's")
        if not meta.get_payload().lstrip().startswith("# zemlon"):
            problems.append("METADATA does not carry the README as its description")
        for n in licenses:
            if f"License-File: {n.split('/licenses/', 1)[1]}" not in str(meta):
                problems.append(f"METADATA does not name the license file {n}")

        entry_points = zf.read(f"{info_dir}/entry_points.txt").decode()
        if not re.search(r"^\[console_scripts\]\s*\nzemlon\s*=\s*zemlon\.cli:main\s*$", entry_points, re.M):
            problems.append(f"entry_points.txt has no zemlon console script:\n{entry_points}")

        so = zf.read(EXTENSION)
        sections = elf_sections(so)
        unstripped = sorted(s[0] for s in sections if s[0] == ".symtab" or s[0].startswith((".debug", ".zdebug")))
        if unstripped:
            problems.append(f"{EXTENSION} is not stripped: it has {', '.join(unstripped)}")
        exported = exported_symbols(so, sections)
        if exported != ["PyInit_zemlon"]:
            problems.append(f"{EXTENSION} exports {exported}, not only PyInit_zemlon")
    return problems


def main(argv: list[str] | None = None) -> int:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("wheel", type=Path)
    parser.add_argument("--platform", help="a platform tag the wheel's name must carry")
    args = parser.parse_args(argv)
    problems = check(args.wheel, args.platform)
    for p in problems:
        print(f"check_wheel: {p}", file=sys.stderr)
    if not problems:
        size = args.wheel.stat().st_size
        print(f"check_wheel: {args.wheel.name} ({size / 1e6:.2f} MB): one extension, stubs, metadata, "
              f"licenses, console script; stripped; exports PyInit_zemlon only")
    return 1 if problems else 0


if __name__ == "__main__":
    sys.exit(main())
