from . import hash as hash, mtdump as mtdump

__all__ = ["mtdump", "hash"]
