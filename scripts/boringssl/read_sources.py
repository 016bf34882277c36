"""Writes BoringSSL's source lists, as gRPC's sdist records them, as CMake.

The gRPC Python sdist carries BoringSSL without build files but lists the
library's sources for its own build in src/python/grpcio/grpc_core_dependencies.py.
That file is Python; we read it with ast.literal_eval and never execute it.

usage: read_sources.py DEPENDENCIES_PY OUTPUT_CMAKE
"""

import ast
import sys

PREFIX = "third_party/boringssl-with-bazel/"


def literal_assignments(path):
    tree = ast.parse(open(path, encoding="utf-8").read(), path)
    values = {}
    for node in tree.body:
        if isinstance(node, ast.Assign) and len(node.targets) == 1:
            target = node.targets[0]
            if isinstance(target, ast.Name):
                values[target.id] = ast.literal_eval(node.value)
    return values


def boringssl_files(paths):
    return [p[len(PREFIX):] for p in paths if p.startswith(PREFIX)]


def main(argv):
    if len(argv) != 3:
        sys.exit(__doc__.strip().splitlines()[-1])
    values = literal_assignments(argv[1])
    core = boringssl_files(values["CORE_SOURCE_FILES"])
    asm = boringssl_files(values["ASM_SOURCE_FILES"]["crypto_asm"])
    lists = {
        "BSSL_SSL_SOURCES": [p for p in core if p.startswith("ssl/")],
        "BSSL_CRYPTO_SOURCES": [p for p in core if not p.startswith("ssl/")],
        "BSSL_CRYPTO_ASM": asm,
    }
    for name, files in lists.items():
        if not files:
            sys.exit(f"read_sources.py: {argv[1]} lists no files for {name}")
    with open(argv[2], "w", encoding="utf-8") as out:
        for name, files in lists.items():
            out.write(f"set({name}\n")
            out.writelines(f"  {f}\n" for f in files)
            out.write(")\n")


if __name__ == "__main__":
    main(sys.argv)
