import base64 as base64
import hashlib as hashlib
import io as io
import json as json
import os as os
import pickle as pickle
import struct as struct
from pathlib import Path as Path
from typing import Any as Any, Dict as Dict, Optional as Optional, Union as Union
from urllib.request import Request as Request, urlopen as urlopen

from upath import UPath

import zstandard as zstd
from cryptography.hazmat.backends import default_backend as default_backend
from cryptography.hazmat.primitives import padding as padding
from cryptography.hazmat.primitives.ciphers import Cipher as Cipher, algorithms as algorithms, modes as modes

# A dump location: a local path, an http(s) URL or any URL fsspec knows (s3://, gs://, az://,
# memory://, file://, chained forms), or a UPath carrying its own storage options.
_Location = Union[str, Path, UPath]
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

def _prepare_key(passphrase: Union[None, str, bytes]) -> Optional[bytes]: ...
def _decrypt_data(data: bytes, key: bytes) -> bytes: ...
def _decompress_data(data: bytes, compression: Optional[str]) -> bytes: ...
def _deserialize_obj(data: bytes, serializer: str) -> Any: ...
def _calculate_checksum(data: bytes) -> str: ...
def load_dump(
    path: _Location,
    passphrase: Union[None, str, bytes] = None,
    checksum: Optional[str] = None,
    storage_options: _StorageOptions = None,
) -> Any: ...
