#!/usr/bin/env python3
"""Checks that no source includes a module of a higher layer, that the
modules of one layer include each other without a cycle, and that the
libraries follow the folders and link only down the layers.

Usage: check_layers.py [SRC_DIR]   (default: the src/ beside tools/)

Every folder directly under SRC_DIR is one module. The modules form layers;
a module includes only modules of its own layer or below, and the modules of
one layer never include each other round in a circle. An include of our own
reads `#include "<module>/..."`: the angle-bracket form, which a header of
ours resolves to only through the search path, is a fault too.

Every `corvane_library(<name> [HOT] SOURCES ... [DEPS ...])` and
`target_sources(corvane_<name> ...)` in the CMakeLists.txt files of SRC_DIR
holds only sources of its folder: `<module>` for the sources beneath
`<module>/`, except beneath the split folders (charger_adapters, web), where
each subfolder is a library `<module>_<subfolder>` and the sources directly
in the folder are `<module>`. Sources are named relative to the folder of
the CMakeLists.txt that lists them. The DEPS of a library (and what
`target_link_libraries(corvane_<name> ...)` adds) name only libraries of its
own layer or below.

Some headers of a module are its own and the next layers' only: the
driver's state record (driver/runtime.hpp) is included by the driver and
the start-up frame (app); every other module works through the driver's
narrow headers (driver/access.hpp and the like).

Prints "<file>:<line>: ..." for every fault and exits with 1 when it found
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
LIBRARY = re.compile(r"(?:corvane_library\((\w+)(?:\s+HOT)?\s+SOURCES|target_sources\(corvane_(\w+)\s+PRIVATE)\b"
                     r"(.*?)(?:\bDEPS\b([^)]*))?\)", re.S)
LINKS = re.compile(r"target_link_libraries\(corvane_(\w+)\b([^)]*)\)", re.S)
VARIABLE = re.compile(r"^\s*set\((\w+)\s+([^)]*)\)", re.M)
INCLUDE = re.compile(r'^\s*#\s*include\s*(["<])(([^">/]+)/[^">]*)[">]')
SOURCE_SUFFIXES = {".hpp", ".cpp", ".h", ".inc"}


def layer_name(module):
    return f"{module} (layer {LAYER_OF[module]})"


def own_includes(src, path):
    """(line number, module, bracket) of each include of one of our modules."""
    text = path.read_text(encoding="utf-8", errors="replace")
    for number, line in enumerate(text.splitlines(), start=1):
        match = INCLUDE.match(line)
        if not match or match.group(3) not in LAYER_OF:
            continue
        # <net/if.h> is the system's: only a header that is ours counts.
        if match.group(1) == "<" and not (src / match.group(2)).is_file():
            continue
        yield number, match.group(3), match.group(1) == "<", match.group(2)


def check(src):
    """Faults of the folders and includes, and the includes between the
    modules of one layer: {(module, target): first "<file>:<line>"}."""
    faults = []
    same_layer = {}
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
            where = path.relative_to(src.parent)
            for number, target, angled, header in own_includes(src, path):
                if angled:
                    faults.append(f"{where}:{number}: includes our own {header} with angle brackets; "
                                  f"write #include \"{header}\"")
                if LAYER_OF[target] > LAYER_OF[module]:
                    faults.append(f"{where}:{number}: {layer_name(module)} includes {layer_name(target)}")
                elif header in HELD_BACK and module not in HELD_BACK[header]:
                    allowed = " and ".join(HELD_BACK[header])
                    faults.append(f"{where}:{number}: {module} includes {header}, which only {allowed} may include")
                elif LAYER_OF[target] == LAYER_OF[module] and target != module:
                    same_layer.setdefault((module, target), f"{where}:{number}")
    return faults, same_layer


def cycles(edges):
    """The strongly connected components of more than one module, each as a
    cycle through all of them (the modules of one component always form
    one), smallest module first."""
    graph = {}
    for source, target in edges:
        graph.setdefault(source, set()).add(target)
        graph.setdefault(target, set())
    index, low, stack, on_stack, found = {}, {}, [], set(), []

    def visit(node):
        index[node] = low[node] = len(index)
        stack.append(node)
        on_stack.add(node)
        for following in sorted(graph[node]):
            if following not in index:
                visit(following)
                low[node] = min(low[node], low[following])
            elif following in on_stack:
                low[node] = min(low[node], index[following])
        if low[node] == index[node]:
            component = []
            while True:
                member = stack.pop()
                on_stack.discard(member)
                component.append(member)
                if member == node:
                    break
            if len(component) > 1:
                found.append(sorted(component))

    for node in sorted(graph):
        if node not in index:
            visit(node)
    return [cycle_through(graph, component) for component in sorted(found)]


def cycle_through(graph, component):
    """A shortest way from the component's first module back to itself."""
    start, members = component[0], set(component)
    ways = {start: [start]}
    queue = [start]
    while queue:
        node = queue.pop(0)
        for following in sorted(graph[node] & members):
            if following == start:
                return ways[node] + [start]
            if following not in ways:
                ways[following] = ways[node] + [following]
                queue.append(following)
    return component + [start]


def check_cycles(same_layer):
    faults = []
    for cycle in cycles(same_layer):
        steps = ", ".join(f"{a} -> {b} at {same_layer[(a, b)]}" for a, b in zip(cycle, cycle[1:]))
        faults.append(f"{same_layer[(cycle[0], cycle[1])]}: the modules of layer {LAYER_OF[cycle[0]]} include each "
                      f"other in a cycle: {' -> '.join(cycle)} ({steps})")
    return faults


def library_of(source):
    """The library the folder rule gives a source path relative to src/."""
    parts = source.split("/")
    if parts[0] in SPLIT_FOLDERS and len(parts) > 2:
        return f"{parts[0]}_{parts[1]}"
    return parts[0]


def module_of_library(name):
    """The module (folder under src/) of the library corvane_<name>, or None
    for a library that is not a module's (corvane_base, corvane_pch)."""
    if name in LAYER_OF:
        return name
    for folder in SPLIT_FOLDERS:
        if name.startswith(folder + "_"):
            return folder
    return None


def build_files(src):
    return [path for path in sorted(src.rglob("CMakeLists.txt")) if path.is_file()]


def variables(files):
    """The plain list variables the build files set (corvane_charger_deps)."""
    found = {}
    for path in files:
        for match in VARIABLE.finditer(path.read_text(encoding="utf-8")):
            found[match.group(1)] = match.group(2).split()
    return found


def check_links(text, where, name, start, end, known):
    """Faults of the libraries that text[start:end], the link list of
    corvane_<name>, names above the library's own layer."""
    faults = []
    module = module_of_library(name)
    if module is None:
        return faults
    for word in re.finditer(r"\S+", text[start:end]):
        variable = re.fullmatch(r"\$\{(\w+)\}", word.group())
        line = text.count("\n", 0, start + word.start()) + 1
        for linked in known.get(variable.group(1), []) if variable else [word.group()]:
            library = re.fullmatch(r"corvane_(\w+)", linked)
            target = module_of_library(library.group(1)) if library else None
            if target is not None and LAYER_OF[target] > LAYER_OF[module]:
                faults.append(f"{where}:{line}: corvane_{name}, {layer_name(module)}, links "
                              f"{linked}, {layer_name(target)}")
    return faults


def check_libraries(src):
    faults = []
    files = build_files(src)
    known = variables(files)
    for cmake in files:
        folder = cmake.parent.relative_to(src).as_posix()
        prefix = "" if folder == "." else f"{folder}/"
        text = cmake.read_text(encoding="utf-8")
        where = cmake.relative_to(src.parent)
        for match in LIBRARY.finditer(text):
            name = match.group(1) or match.group(2)
            line = text.count("\n", 0, match.start()) + 1
            for source in match.group(3).split():
                if source.startswith("${") or not source.endswith(".cpp"):
                    continue
                wanted = library_of(prefix + source)
                if wanted != name:
                    faults.append(f"{where}:{line}: corvane_{name} holds "
                                  f"{prefix + source}, which belongs to corvane_{wanted}")
            if match.group(4):
                faults += check_links(text, where, name, match.start(4), match.end(4), known)
        for match in LINKS.finditer(text):
            faults += check_links(text, where, match.group(1), match.start(2), match.end(2), known)
    return faults


def main(argv):
    src = pathlib.Path(argv[1]) if len(argv) > 1 else pathlib.Path(__file__).resolve().parent.parent / "src"
    if not src.is_dir():
        print(f"{src}: no such folder", file=sys.stderr)
        return 2
    faults, same_layer = check(src)
    faults += check_cycles(same_layer) + check_libraries(src)
    for fault in faults:
        print(fault)
    if faults:
        print(f"{len(faults)} include(s), folder(s), cycle(s), source(s) or link(s) break the layer order or the "
              "library rule", file=sys.stderr)
        return 1
    print(f"layers: {src} keeps the layer order and the library rule")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
