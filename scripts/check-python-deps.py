"""Exits 0 when every requirement of the given file is installed."""
import sys
from importlib import metadata

from packaging.requirements import Requirement


def main(path: str) -> int:
    for line in open(path, encoding="utf-8"):
        line = line.split("#", 1)[0].strip()
        if not line:
            continue
        req = Requirement(line)
        try:
            version = metadata.version(req.name)
        except metadata.PackageNotFoundError:
            return 1
        if req.specifier and version not in req.specifier:
            return 1
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1]))
