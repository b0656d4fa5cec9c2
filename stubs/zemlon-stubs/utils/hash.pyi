import base64 as base64
import hashlib as hashlib

import dill as dill

def obj_to_hash(obj: object, size: int = 5) -> str: ...
