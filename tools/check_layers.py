#!/usr/bin/env python3
"""Checks that no source includes a module of a higher layer.

Usage: check_layers.py [SRC_DIR]   (default: the src/ beside tools/)

Every folder directly under SRC_DIR is one module. The modules form layers;
a module includes only modules of its own layer or below (an include reads
`#include "<module>/..."`). Prints "<file>:<line>: ..." for every include that
goes up the order and for every folder the table does not name, and exits
with 1 when it found one.
"""

import pathlib
import re
import sys

# From the ground up.
LAYERS = [
    ["core"],
    ["runtime", "ports"],
    ["logging"],
    ["config", "persistence", "session"],
    ["modbus", "net", "mqtt", "mdns", "process"],
    # charger_adapters and the services that need no driver
    ["charger_adapters", "gx_broker", "gx_management", "gx_instances", "updater", "web_schema"],
    ["driver"],
    # what reads or commands the driver
    ["modbus_server", "victron_gx", "victron_mqtt", "vehicle", "vrm", "product_metrics"],
    ["web"],
    ["app"],
    ["main"],
]

LAYER_OF = {module: number for number, modules in enumerate(LAYERS, start=1) for module in modules}
INCLUDE = re.compile(r'^\s*#\s*include\s*"([^"/]+)/')
SOURCE_SUFFIXES = {".hpp", ".cpp", ".h", ".inc"}


def layer_name(module):
    return f"{module} (layer {LAYER_OF[module]})"


def check(src):
    faults = []
    modules = sorted(p.name for p in src.iterdir() if p.is_dir())
    for module in modules:
        if module not in LAYER_OF:
            faults.append(f"{src / module}: folder {module} is not in the layer table")
    for module in modules:
        if module not in LAYER_OF:
            continue
        for path in sorted((src / module).rglob("*")):
            if path.suffix not in SOURCE_SUFFIXES or not path.is_file():
                continue
            text = path.read_text(encoding="utf-8", errors="replace")
            for number, line in enumerate(text.splitlines(), start=1):
                match = INCLUDE.match(line)
                if not match or match.group(1) not in LAYER_OF:
                    continue
                target = match.group(1)
                if LAYER_OF[target] > LAYER_OF[module]:
                    faults.append(f"{path.relative_to(src.parent)}:{number}: {layer_name(module)} "
                                  f"includes {layer_name(target)}")
    return faults


def main(argv):
    src = pathlib.Path(argv[1]) if len(argv) > 1 else pathlib.Path(__file__).resolve().parent.parent / "src"
    if not src.is_dir():
        print(f"{src}: no such folder", file=sys.stderr)
        return 2
    faults = check(src)
    for fault in faults:
        print(fault)
    if faults:
        print(f"{len(faults)} include(s) or folder(s) break the layer order", file=sys.stderr)
        return 1
    print(f"layers: {src} keeps the layer order")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
