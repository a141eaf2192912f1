"""zorbel: an embedded property-graph database."""

from . import _lib
from ._lib import *  # noqa: F401,F403

__version__ = _lib.__version__
__all__ = list(getattr(_lib, "__all__", ["__version__"]))
