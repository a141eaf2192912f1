"""zorbel: an embedded property-graph database."""


def _parquet_library():
    """The wheel's libparquet the module links: in the pyarrow package
    beside it in the same site-packages (the module's own search path),
    otherwise in the installed pyarrow's folder (a virtual environment that
    sees the system's packages). None when neither holds it."""
    import glob
    import importlib.util
    import os

    folders = [os.path.join(os.path.dirname(os.path.abspath(__file__)), os.pardir, "pyarrow")]
    spec = importlib.util.find_spec("pyarrow")
    if spec is not None and spec.submodule_search_locations:
        folders.extend(spec.submodule_search_locations)
    for folder in folders:
        found = sorted(glob.glob(os.path.join(folder, "libparquet.so.*")))
        if found:
            return found[0]
    return None


def _load_native():
    # The pyarrow wheel's libparquet carries a copy of OpenSSL and exports
    # its symbols, while the module, libcurl and Python's own hashlib and ssl
    # use the system's OpenSSL. Loaded first, on its own (with its libarrow)
    # and with local scope, libparquet binds to its own copy and shows it to
    # no library loaded later. The module lists the system's libcrypto before
    # libparquet, so libcrypto, libssl, libcurl and the module bind to the
    # system's copy, whichever of them Python loaded first.
    import ctypes

    parquet = _parquet_library()
    if parquet is not None:
        ctypes.CDLL(parquet, mode=ctypes.RTLD_LOCAL)
    from . import _lib

    return _lib


_lib = _load_native()
from ._lib import *  # noqa: E402,F401,F403

__version__ = _lib.__version__
__all__ = list(getattr(_lib, "__all__", ["__version__"]))
