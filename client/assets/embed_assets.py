#!/usr/bin/python3
"""Writes the C++ table of the embedded files: each file gzip-compressed, with its name, size and
modification time.

Usage: embed_assets.py OUTPUT.cpp NAME SOURCE MTIME [NAME SOURCE MTIME ...]

The streams are deterministic (header time 0, no file name), so the same inputs always give the
same output. Files with identical content share one stream.
"""

import gzip
import os
import sys


def c_bytes(data, per_line=24):
    lines = []
    for start in range(0, len(data), per_line):
        lines.append("    " + ",".join(str(b) for b in data[start:start + per_line]) + ",")
    return "\n".join(lines)


def c_string(text):
    if any(c in text for c in '"\\') or not text.isprintable():
        raise SystemExit(f"embed_assets: unsupported character in asset name {text!r}")
    return f'"{text}"'


def main(argv):
    if len(argv) < 2 or (len(argv) - 2) % 3 != 0:
        raise SystemExit("usage: embed_assets.py OUTPUT.cpp NAME SOURCE MTIME [...]")
    output = argv[1]
    entries = [argv[i:i + 3] for i in range(2, len(argv), 3)]

    streams = []  # compressed bytes, in order of first use
    stream_of_content = {}
    files = []  # (name, stream index, size, mtime)
    seen = set()
    for name, source, mtime in entries:
        if name in seen:
            raise SystemExit(f"embed_assets: asset {name} given twice")
        seen.add(name)
        with open(source, "rb") as f:
            content = f.read()
        if content not in stream_of_content:
            stream_of_content[content] = len(streams)
            streams.append(gzip.compress(content, compresslevel=9, mtime=0))
        files.append((name, stream_of_content[content], len(content), int(mtime)))

    out = [
        "// Generated at build time by client/assets/embed_assets.py; do not edit.",
        '#include "client/assets/stored_file.hpp"',
        "",
        "namespace kelvo::assets {",
        "",
        "namespace {",
        "",
    ]
    for index, stream in enumerate(streams):
        out.append(f"constexpr unsigned char kStream{index}[] = {{")
        out.append(c_bytes(stream))
        out.append("};")
        out.append("")
    out.append(f"constexpr StoredFile kFiles[{len(files)}] = {{")
    for name, index, size, mtime in files:
        out.append(f"    {{{c_string(name)}, kStream{index}, {size}, {mtime}}},")
    out.append("};")
    out.append("")
    out.append("}  // namespace")
    out.append("")
    out.append("std::span<const StoredFile> StoredFiles() { return kFiles; }")
    out.append("")
    out.append("}  // namespace kelvo::assets")
    out.append("")
    text = "\n".join(out)

    tmp = output + ".tmp"
    with open(tmp, "w", encoding="utf-8") as f:
        f.write(text)
    os.replace(tmp, output)


if __name__ == "__main__":
    main(sys.argv)
