import base64 as base64
import datetime as datetime
import hashlib as hashlib
import importlib as importlib
import importlib.metadata
import io as io
import json as json
import os as os
import pickle as pickle
import struct as struct
import sys as sys
from pathlib import Path as Path
from typing import Any as Any, Dict as Dict, Iterable, Literal as Literal, Optional as Optional, Union as Union
from typing import NotRequired, TypedDict
from urllib.request import Request as Request, urlopen as urlopen

import dill as dill
import zstandard as zstd
from cryptography.hazmat.backends import default_backend as default_backend
from cryptography.hazmat.primitives import padding as padding
from cryptography.hazmat.primitives.ciphers import Cipher as Cipher, algorithms as algorithms, modes as modes

CRYPTOGRAPHY_AVAILABLE: bool
ZSTANDARD_AVAILABLE: bool
DILL_AVAILABLE: bool

MAGIC_NUMBER: bytes
INFO_LEN_FORMAT: str
PAYLOAD_LEN_FORMAT: str
AES_KEY_SIZE: int
IV_SIZE: int

class MTDError(Exception): ...
class MTDFormatError(MTDError): ...
class MTDChecksumError(MTDError): ...
class MTDDecryptionError(MTDError): ...
class MTDUntrustedError(MTDError): ...

_TRUSTED_ARRAY_GLOBALS: tuple[str, ...]

# What save_dump and rekey_dump return: a plain dict at run time (no such class exists there).
# Its keys are parameter names of the readers, so `load_dump(**result)` type-checks.
class _DumpResult(TypedDict):
    path: Union[str, Path]
    checksum: str
    passphrase: NotRequired[str]  # only for an encrypted dump


def _get_environment_info() -> Dict[str, Optional[str]]: ...
def _get_loaded_modules_info() -> Dict[str, Optional[str]]: ...
def _generate_key() -> bytes: ...
def _prepare_key(passphrase: Union[None, str, bytes]) -> Optional[bytes]: ...
def _encrypt_data(data: bytes, key: bytes) -> bytes: ...
def _decrypt_data(data: bytes, key: bytes) -> bytes: ...
def _compress_data(data: bytes, compression: Optional[str]) -> bytes: ...
def _decompress_data(data: bytes, compression: Optional[str]) -> bytes: ...
def _serialize_obj(obj: Any, serializer: Literal["pickle", "dill"], protocol: int) -> bytes: ...
def _deserialize_obj(data: bytes, serializer: Literal["pickle", "dill"]) -> Any: ...
def _calculate_checksum(data: bytes) -> str: ...
def save_dump(
    obj: Any,
    path: Union[str, Path],
    compression: Optional[Literal["zstd"]] = "zstd",
    protocol: int = 5,
    serializer: Literal["pickle", "dill"] = "pickle",
    passphrase: Union[None, str, bytes, Literal["auto"]] = None,
    meta: Optional[Dict[str, Any]] = None,
) -> _DumpResult: ...
def load_dump(
    path: Union[str, Path],
    passphrase: Union[None, str, bytes] = None,
    checksum: Optional[str] = None,
    return_info: bool = False,
    storage_options: Optional[Dict[str, str]] = None,
) -> Union[Any, tuple[Any, dict[Any, Any]]]: ...
def read_dump_info(path: Union[str, Path], storage_options: Optional[Dict[str, str]] = None) -> Dict[str, Any]: ...
def verify_dump(
    path: Union[str, Path],
    passphrase: Union[None, str, bytes] = None,
    checksum: Optional[str] = None,
    storage_options: Optional[Dict[str, str]] = None,
) -> Dict[str, Any]: ...
def dump_imports(
    path: Union[str, Path],
    passphrase: Union[None, str, bytes] = None,
    checksum: Optional[str] = None,
    storage_options: Optional[Dict[str, str]] = None,
) -> list[str]: ...
def load_dump_trusted(
    path: Union[str, Path],
    trusted: Iterable[str],
    passphrase: Union[None, str, bytes] = None,
    checksum: Optional[str] = None,
    storage_options: Optional[Dict[str, str]] = None,
) -> Any: ...
def _trusted_find_class(self: pickle.Unpickler, module: str, name: str) -> Any: ...
def _refuse_persistent_load(self: pickle.Unpickler, pid: Any) -> Any: ...
def rekey_dump(
    path: Union[str, Path],
    passphrase: Union[None, str, bytes] = None,
    new_passphrase: Union[None, str, bytes, Literal["auto"]] = "auto",
    out: Optional[Union[str, Path]] = None,
) -> _DumpResult: ...
