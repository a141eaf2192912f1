"""zorbel: an embedded property-graph database."""


def _load_native():
    try:
        from . import _lib
    except ImportError:
        # The module finds Arrow's shared libraries beside it in the same
        # site-packages. When pyarrow lives elsewhere (a virtual environment
        # that sees the system's packages), load them from pyarrow's folder.
        import ctypes
        import glob
        import importlib.util
        import os

        spec = importlib.util.find_spec("pyarrow")
        if spec is None or not spec.submodule_search_locations:
            raise
        folder = list(spec.submodule_search_locations)[0]
        for stem in ("libarrow.so.*", "libparquet.so.*"):
            for path in sorted(glob.glob(os.path.join(folder, stem))):
                ctypes.CDLL(path, mode=ctypes.RTLD_GLOBAL)
        from . import _lib
    return _lib


_lib = _load_native()
from ._lib import *  # noqa: E402,F401,F403

__version__ = _lib.__version__
__all__ = list(getattr(_lib, "__all__", ["__version__"]))
