#!/usr/bin/env python3
"""Checks that no source includes a module of a higher layer, and that the
libraries follow the folders.

Usage: check_layers.py [SRC_DIR]   (default: the src/ beside tools/)

Every folder directly under SRC_DIR is one module. The modules form layers;
a module includes only modules of its own layer or below (an include reads
`#include "<module>/..."`). Every `corvane_library(<name> SOURCES ...)` and
`target_sources(corvane_<name> ...)` of SRC_DIR/CMakeLists.txt and of its
subfolders' build files holds only sources
of its folder: `<module>` for the sources beneath `<module>/`, except beneath
the split folders (charger_adapters, web), where each subfolder is a library
`<module>_<subfolder>` and the sources directly in the folder are `<module>`.
Some headers of a module are its own and the next layers' only: the
driver's state record (driver/runtime.hpp) is included by the driver and
the start-up frame (app); every other module works through the driver's
narrow headers (driver/access.hpp and the like).
Prints "<file>:<line>: ..." for every include that goes up the order, every
include of a held-back header, every folder the table does not name and
every source in another folder's library, and exits with 1 when it found
one.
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

# Headers that only the named modules may include.
HELD_BACK = {"driver/runtime.hpp": ("driver", "app")}

LAYER_OF = {module: number for number, modules in enumerate(LAYERS, start=1) for module in modules}
# Folders whose every subfolder is a library of its own.
SPLIT_FOLDERS = {"charger_adapters", "web"}
LIBRARY = re.compile(r"(?:corvane_library\((\w+)\s+SOURCES|target_sources\(corvane_(\w+)\s+PRIVATE)\b(.*?)(?:\bDEPS\b|\))",
                     re.S)
INCLUDE = re.compile(r'^\s*#\s*include\s*"(([^"/]+)/[^"]*)"')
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
                if not match or match.group(2) not in LAYER_OF:
                    continue
                header, target = match.group(1), match.group(2)
                if LAYER_OF[target] > LAYER_OF[module]:
                    faults.append(f"{path.relative_to(src.parent)}:{number}: {layer_name(module)} "
                                  f"includes {layer_name(target)}")
                elif header in HELD_BACK and module not in HELD_BACK[header]:
                    allowed = " and ".join(HELD_BACK[header])
                    faults.append(f"{path.relative_to(src.parent)}:{number}: {module} includes {header}, "
                                  f"which only {allowed} may include")
    return faults


def library_of(source):
    """The library the folder rule gives a source path relative to src/."""
    parts = source.split("/")
    if parts[0] in SPLIT_FOLDERS and len(parts) > 2:
        return f"{parts[0]}_{parts[1]}"
    return parts[0]


def check_libraries(src):
    faults = []
    for cmake in [src / "CMakeLists.txt", *sorted(src.glob("*/CMakeLists.txt"))]:
        if not cmake.is_file():
            continue
        prefix = "" if cmake.parent == src else f"{cmake.parent.name}/"
        text = cmake.read_text(encoding="utf-8")
        for match in LIBRARY.finditer(text):
            name = match.group(1) or match.group(2)
            line = text.count("\n", 0, match.start()) + 1
            for source in match.group(3).split():
                if source.startswith("${") or not source.endswith(".cpp"):
                    continue
                wanted = library_of(prefix + source)
                if wanted != name:
                    faults.append(f"{cmake.relative_to(src.parent)}:{line}: corvane_{name} holds "
                                  f"{prefix + source}, which belongs to corvane_{wanted}")
    return faults


def main(argv):
    src = pathlib.Path(argv[1]) if len(argv) > 1 else pathlib.Path(__file__).resolve().parent.parent / "src"
    if not src.is_dir():
        print(f"{src}: no such folder", file=sys.stderr)
        return 2
    faults = check(src) + check_libraries(src)
    for fault in faults:
        print(fault)
    if faults:
        print(f"{len(faults)} include(s), folder(s) or source(s) break the layer order or the library rule",
              file=sys.stderr)
        return 1
    print(f"layers: {src} keeps the layer order and the library rule")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
