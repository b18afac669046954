#!/usr/bin/env python3
"""Fails when a source file includes a header of a layer above its own.

The layers, lowest first. A folder may include its own files and those of the folders
listed for it; anything else is an upward (or sideways) include and breaks the build.
`base/` is ordered inside as well: its loose files are the ground, each of its folders a
step above them.
"""
import os
import re
import sys

# base/, lowest first: the small self-contained helpers; the JSON writer and the log beside
# each other; ApiError (it writes its body as JSON and logs database and I/O faults); the
# request-record reader and password hashing, which answer with an ApiError.
BASE = {
    "base": [],
    "base/json": ["base"],
    "base/log": ["base"],
    "base/error": ["base", "base/json", "base/log"],
    "base/record": ["base", "base/json", "base/log", "base/error"],
    "base/password": ["base", "base/json", "base/log", "base/error"],
}
GROUND = list(BASE)
ALLOWED = {
    **BASE,
    "config": GROUND,
    "tls": GROUND + ["config"],
    "db": GROUND,
    "model": GROUND,
    "store": GROUND + ["db", "model"],
    "hub": GROUND + ["model"],
    "state": GROUND + ["config", "db", "model", "store", "hub"],
    "net": GROUND + ["config", "tls", "model", "hub", "state"],
    "net/http": GROUND + ["config", "tls", "db", "model", "store", "hub", "state", "net"],
    "net/ws": GROUND + ["config", "tls", "db", "model", "store", "hub", "state", "net", "net/http"],
    "features": GROUND + ["config", "db", "model", "store", "hub", "state", "net", "net/http", "net/ws"],
    "app": None,  # the top: may include everything
}


def layer_of(path):
    """The layer of a path relative to src/: the longest key of ALLOWED it starts with."""
    parts = path.split("/")
    if parts[0] == "features":
        return "features"
    if parts[0] == "base" and len(parts) > 2 and "/".join(parts[:2]) not in ALLOWED:
        return None  # a folder of base/ that has no place in its order yet
    for n in (2, 1):
        key = "/".join(parts[:n])
        if key in ALLOWED and len(parts) > n:
            return key
    return None


def feature_of(path):
    parts = path.split("/")
    return parts[1] if parts[0] == "features" and len(parts) > 2 else None


INCLUDE = re.compile(r'^\s*#\s*include\s+"([^"]+)"', re.M)


def main():
    src = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "src")
    src = os.path.normpath(src)
    bad = []
    for dirpath, _, files in os.walk(src):
        for name in files:
            if not name.endswith((".hpp", ".cpp")):
                continue
            full = os.path.join(dirpath, name)
            rel = os.path.relpath(full, src)
            if "/" not in rel:
                continue  # the precompiled header list
            own = layer_of(rel)
            if own is None:
                bad.append(f"{rel}: lies in no known layer")
                continue
            with open(full, encoding="utf-8") as f:
                text = f.read()
            for inc in INCLUDE.findall(text):
                target = layer_of(inc)
                if target is None:
                    bad.append(f"{rel}: includes {inc}, which lies in no known layer")
                    continue
                if target == own:
                    # Features are side by side: one feature never reaches into another.
                    if own == "features" and feature_of(inc) != feature_of(rel):
                        bad.append(f"{rel}: includes {inc} of another feature")
                    continue
                allowed = ALLOWED[own]
                if allowed is not None and target not in allowed:
                    bad.append(f"{rel}: includes {inc} ({own} may not include {target})")
    for line in bad:
        print(line)
    if bad:
        print(f"{len(bad)} include(s) break the layering", file=sys.stderr)
        return 1
    print("layering ok")
    return 0


if __name__ == "__main__":
    sys.exit(main())
