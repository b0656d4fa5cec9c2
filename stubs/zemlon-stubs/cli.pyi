import argparse as argparse
import json as json
import os as os
import stat as stat
import sys as sys
from typing import NoReturn, Optional, Sequence

def main(argv: Optional[Sequence[str]] = None) -> int: ...
def _usage_error(self: argparse.ArgumentParser, message: str) -> NoReturn: ...
def _checksum_argument(text: str) -> str: ...
