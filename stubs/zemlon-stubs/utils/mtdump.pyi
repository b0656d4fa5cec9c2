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
from typing import Callable, Generic, NotRequired, TypedDict, TypeVar, overload
from urllib.request import Request as Request, urlopen as urlopen

from upath import UPath

import dill as dill
import zstandard as zstd
from cryptography.hazmat.backends import default_backend as default_backend
from cryptography.hazmat.primitives import padding as padding
from cryptography.hazmat.primitives.asymmetric.ec import EllipticCurvePrivateKey, EllipticCurvePublicKey
from cryptography.hazmat.primitives.ciphers import Cipher as Cipher, algorithms as algorithms, modes as modes

CRYPTOGRAPHY_AVAILABLE: bool
ZSTANDARD_AVAILABLE: bool
DILL_AVAILABLE: bool

# A dump location: a local path, an http(s) URL or any URL fsspec knows (s3://, gs://, az://,
# memory://, file://, chained forms), or a UPath carrying its own storage options.
_Location = Union[str, Path, UPath]
# A signing key: the key object, PEM bytes or text, or the path of a PEM file.
_PrivateKey = Union[EllipticCurvePrivateKey, bytes, str, os.PathLike[str]]
# A pinned public key in the same forms, or a list of them (any one that made the signature is accepted).
_PublicKey = Union[EllipticCurvePublicKey, bytes, str, os.PathLike[str]]
_PublicKeys = Union[_PublicKey, list[_PublicKey], tuple[_PublicKey, ...]]
# Request headers for an http(s) URL; the file system's options for any other URL.
_StorageOptions = Optional[Dict[str, Any]]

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
class MTDSignatureError(MTDError): ...

_TRUSTED_ARRAY_GLOBALS: tuple[str, ...]

# What save_dump and rekey_dump return: a plain dict at run time (no such class exists there).
# Its keys are parameter names of the readers, so `load_dump(**result)` type-checks.
# "path" is the location given, the very object, so it keeps its type.
_P = TypeVar("_P", bound=_Location)
_Q = TypeVar("_Q", bound=_Location)

class _DumpResult(TypedDict, Generic[_P]):
    path: _P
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
    path: _P,
    compression: Optional[Literal["zstd"]] = "zstd",
    protocol: int = 5,
    serializer: Literal["pickle", "dill"] = "pickle",
    passphrase: Union[None, str, bytes, Literal["auto"]] = None,
    meta: Optional[Dict[str, Any]] = None,
) -> _DumpResult[_P]: ...
# return_info=True gives (obj, info); the default gives the object alone.
@overload
def load_dump(
    path: _Location,
    passphrase: Union[None, str, bytes] = None,
    checksum: Optional[str] = None,
    return_info: Literal[False] = False,
    storage_options: _StorageOptions = None,
) -> Any: ...
@overload
def load_dump(
    path: _Location,
    passphrase: Union[None, str, bytes],
    checksum: Optional[str],
    return_info: Literal[True],
    storage_options: _StorageOptions = None,
) -> tuple[Any, dict[str, Any]]: ...
@overload
def load_dump(
    path: _Location,
    passphrase: Union[None, str, bytes] = None,
    checksum: Optional[str] = None,
    *,
    return_info: Literal[True],
    storage_options: _StorageOptions = None,
) -> tuple[Any, dict[str, Any]]: ...
@overload
def load_dump(
    path: _Location,
    passphrase: Union[None, str, bytes] = None,
    checksum: Optional[str] = None,
    return_info: bool = False,
    storage_options: _StorageOptions = None,
) -> Union[Any, tuple[Any, dict[str, Any]]]: ...
def read_dump_info(path: _Location, storage_options: _StorageOptions = None) -> Dict[str, Any]: ...
def verify_dump(
    path: _Location,
    passphrase: Union[None, str, bytes] = None,
    checksum: Optional[str] = None,
    storage_options: _StorageOptions = None,
    *,
    public_key: Optional[_PublicKeys] = None,
    signature: Optional[_Location] = None,
) -> Dict[str, Any]: ...
def dump_imports(
    path: _Location,
    passphrase: Union[None, str, bytes] = None,
    checksum: Optional[str] = None,
    storage_options: _StorageOptions = None,
) -> list[str]: ...
def load_dump_trusted(
    path: _Location,
    trusted: Iterable[str],
    passphrase: Union[None, str, bytes] = None,
    checksum: Optional[str] = None,
    storage_options: _StorageOptions = None,
) -> Any: ...
def _trusted_find_class(self: pickle.Unpickler, module: str, name: str) -> Any: ...
def _refuse_persistent_load(self: pickle.Unpickler, pid: Any) -> Any: ...
@overload
def rekey_dump(
    path: _P,
    passphrase: Union[None, str, bytes] = None,
    new_passphrase: Union[None, str, bytes, Literal["auto"]] = "auto",
    out: None = None,
) -> _DumpResult[_P]: ...
@overload
def rekey_dump(
    path: _Location,
    passphrase: Union[None, str, bytes],
    new_passphrase: Union[None, str, bytes, Literal["auto"]],
    out: _Q,
) -> _DumpResult[_Q]: ...
@overload
def rekey_dump(
    path: _Location,
    passphrase: Union[None, str, bytes] = None,
    new_passphrase: Union[None, str, bytes, Literal["auto"]] = "auto",
    *,
    out: _Q,
) -> _DumpResult[_Q]: ...
def sign_dump(
    path: _Location,
    private_key: _PrivateKey,
    *,
    signature: Optional[_Location] = None,
    storage_options: _StorageOptions = None,
) -> str: ...
@overload
def load_dump_signed(
    path: _Location,
    public_key: _PublicKeys,
    *,
    signature: Optional[_Location] = None,
    passphrase: Union[None, str, bytes] = None,
    checksum: Optional[str] = None,
    return_info: Literal[False] = False,
    storage_options: _StorageOptions = None,
) -> Any: ...
@overload
def load_dump_signed(
    path: _Location,
    public_key: _PublicKeys,
    *,
    signature: Optional[_Location] = None,
    passphrase: Union[None, str, bytes] = None,
    checksum: Optional[str] = None,
    return_info: Literal[True],
    storage_options: _StorageOptions = None,
) -> tuple[Any, Dict[str, Any]]: ...
@overload
def load_dump_signed(
    path: _Location,
    public_key: _PublicKeys,
    *,
    signature: Optional[_Location] = None,
    passphrase: Union[None, str, bytes] = None,
    checksum: Optional[str] = None,
    return_info: bool = False,
    storage_options: _StorageOptions = None,
) -> Union[Any, tuple[Any, Dict[str, Any]]]: ...

# The command's helpers: locations as messages show them, a dump's start as one read finds it,
# a re-key that hands the new key over before replacing, and a key file written once.
def _location_kind(location: Any) -> str: ...
def _location_without_credentials(location: Any) -> Any: ...
def _dump_outline(path: Union[str, Path], storage_options: _StorageOptions = None) -> Dict[str, Any]: ...
def _rekey_dump(
    path: Union[str, Path],
    passphrase: Union[None, str, bytes] = None,
    new_passphrase: Union[None, str, bytes, Literal["auto"]] = "auto",
    out: Optional[Union[str, Path]] = None,
    storage_options: _StorageOptions = None,
    before_replace: Optional[Callable[[dict], None]] = None,
) -> Dict[str, Union[str, Path]]: ...
def _write_key_file(path: Union[str, Path], text: str) -> None: ...
def _signature_claim(path: Union[str, Path], storage_options: _StorageOptions = None) -> Optional[Dict[str, Any]]: ...
