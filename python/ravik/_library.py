"""Loading libravik.so.1 and the lock that serialises every call into it."""

import ctypes
import os
import threading
from typing import Optional

from . import _config

# The library keeps one process-wide context (settings, counters, error
# text), so every sequence of calls that belongs together runs under this
# lock. Threads of one process therefore convert one file at a time.
lock = threading.Lock()


def _new_lock_in_child() -> None:
    # A fork while another thread converts copies the lock held, and that
    # thread does not exist in the child: the child starts with a free
    # lock. The next call's ravik_reset clears what the half-done call left
    # in the context.
    global lock
    lock = threading.Lock()


os.register_at_fork(after_in_child=_new_lock_in_child)

# (name, result type, argument types) of the twelve functions.
_SIGNATURES = (
    ("ravik_init", ctypes.c_int, []),
    ("ravik_cleanup", None, []),
    ("ravik_reset", None, []),
    ("ravik_set_resize", None, [ctypes.c_int, ctypes.c_int]),
    ("ravik_set_format", None, [ctypes.c_int]),
    ("ravik_set_quality", None, [ctypes.c_int]),
    ("ravik_set_watermark", None, [ctypes.c_char_p, ctypes.c_int, ctypes.c_float]),
    ("ravik_set_strip_metadata", None, [ctypes.c_int]),
    ("ravik_stats", ctypes.c_char_p, []),
    ("ravik_last_error", ctypes.c_char_p, []),
    ("ravik_process_file", ctypes.c_int, [ctypes.c_char_p, ctypes.c_char_p]),
    ("ravik_run", ctypes.c_int, [ctypes.c_char_p, ctypes.c_char_p]),
)

_SONAME = "libravik.so.1"
_lib: Optional[ctypes.CDLL] = None


def installed_library_path() -> str:
    """Where the install put libravik.so.1 next to this package."""
    return os.path.normpath(os.path.join(os.path.dirname(os.path.abspath(__file__)), _config.LIBRARY))


def _open() -> ctypes.CDLL:
    path = installed_library_path()
    # An installed tree has the library at a fixed place relative to the
    # package; anywhere else the dynamic loader's search decides.
    lib = ctypes.CDLL(path if os.path.exists(path) else _SONAME)
    for name, restype, argtypes in _SIGNATURES:
        fn = getattr(lib, name)
        fn.restype = restype
        fn.argtypes = argtypes
    lib.ravik_init()
    return lib


def library() -> ctypes.CDLL:
    """The loaded and initialised library; the caller holds `lock`."""
    global _lib
    if _lib is None:
        _lib = _open()
    return _lib
