#!/usr/bin/env python3
"""scripts/check_layers.py: fails when a dependency points up the layer order.

The client library's folders form one order, lowest first (the README's layout table):
a folder may include only folders at or before its own place, and a library may link only the
libraries of the folders before it. base/ and text/ share one place (the library qk_core).

Checked, for every .h and .cpp under qkclient/, tests included:
  - a quoted include names a folder ("text/ustring.h"), or a file of its own folder, or, in a
    test file, a header of tests/support/;
  - the folder it names is not after the includer's folder;
  - a stand-in for the platform's services (standins/<name>/) is included only from the layers
    allowed to use it, and includes nothing of the library, nor a peer program, only its own folder
    and the public headers of the stand-ins named for it;
  - the peer programs (peers/<name>/: the engine, the agent, the administrator server and what
    they share) stand above the whole library: they may include every layer and the peers named
    for each; no layer of the library or the plug-in includes them, nor a stand-in;
  - every folder of standins/ and of peers/ has its place here;
  - an include never climbs out of its folder ("../x.h"), and one in angle brackets that names a
    folder of this tree (<peers/...>) is checked as the quoted one;
  - tests/support/ includes only the lowest layer, which is all its library links;
  - qkclient/CMakeLists.txt builds the folders in the order and each library's DEPS come before
    it; no CMake file uses LINK_INTERFACE_MULTIPLICITY;
  - every folder of qkclient/ has its place in the order;
  - the plug-in's folders (sqlplugin/<folder>/) come after the whole client library, in their own
    order (SQLPLUGIN_ORDER): a file includes any layer of the client library, the Windows
    stand-ins, the Virtual Device Interface ("vdi/...") and plug-in folders at or before its own;
    its tests may also include the simulated SQL Server's headers ("sim/...");
    sqlplugin/CMakeLists.txt builds them in that order.
"""
import os
import re
import sys

# The folder order of the layers; base and text are one layer.
ORDER = ["base", "text", "platform", "file", "path", "diag", "options", "xml", "storage", "net", "spawn",
         "ctl", "browse", "agent", "winfs", "dirrec"]
RANK = {folder: i for i, folder in enumerate(ORDER)}
RANK["text"] = RANK["base"]

# The stand-ins for the platform's services (standins/<name>/), below the whole library: they
# include none of its layers and no peer. Each may include the public headers of the stand-ins named
# here ("vdi/..." is standins/vdi/include/vdi/, "sim/..." the simulated SQL Server of
# standins/smo/sim/, whose estate the Windows stand-ins read).
STANDIN_HEADERS = {"win": ("vdi/", "sim/"), "vdi": ("vdi/",), "smo": ("vdi/",)}
# The stand-ins the library includes: the lowest layer that may include each.
STANDINS = {"win": "platform"}
# The peer programs (peers/<name>/: the engine, the administrator server, the agent, and what they
# share in peers/common/) stand above the whole client library: each may include every layer and the
# peers named here; no layer includes them.
PEERS = {"common": (), "engine": ("common",), "mcs": ("common",), "agent": ("common", "mcs")}

# The plug-in's folders, lowest first, all above the client library.
SQLPLUGIN_ORDER = ["sql", "tasks", "shell", "backup", "restore", "app"]
SQLPLUGIN_RANK = {folder: i for i, folder in enumerate(SQLPLUGIN_ORDER)}
SQLPLUGIN_LIBRARY = {folder: "qksql_" + folder for folder in SQLPLUGIN_ORDER}
# Headers of stand-ins a plug-in test may include (the simulated estate).
SQLPLUGIN_TEST_HEADERS = ("sim/",)
# Interface headers of stand-ins every plug-in file may include (the Virtual Device Interface).
SQLPLUGIN_HEADERS = ("vdi/",)

# A quoted include, or one in angle brackets that names a folder of this tree (<net/if.h> is the
# system's, so only the tree's top folders count there).
INCLUDE = re.compile(r'^\s*#\s*include\s*(?:"([^"]+)"|<((?:qkclient|sqlplugin|standins|peers)/[^>]+)>)')
TEST_FILE = re.compile(r'(_test\.cpp|_test\.h|_fixture\.h|_test_support\.h)$')

here = os.path.dirname(os.path.abspath(__file__))
top = os.path.dirname(here)
errors = []


def rel(path):
    return os.path.relpath(path, top)


def includes(path):
    with open(path, encoding="utf-8", errors="replace") as f:
        for number, line in enumerate(f, 1):
            m = INCLUDE.match(line)
            if not m:
                continue
            name = m.group(1) or m.group(2)
            if ".." in name.split("/"):
                errors.append(f'{rel(path)}:{number}: "{name}" climbs out of its folder; include it by its folder')
                continue
            yield number, name


def sources(folder):
    for dirpath, _, files in os.walk(folder):
        for name in sorted(files):
            if name.endswith((".h", ".cpp")):
                yield os.path.join(dirpath, name)


def target_of(name):
    """(kind, folder) of a quoted include: ("layer", f), ("standin", s), ("peer", p), ("tests", None)
    or (None, first)."""
    parts = name.split("/")
    if parts[0] == "qkclient" and len(parts) > 2:
        parts = parts[1:]
    if len(parts) > 1 and parts[0] in RANK:
        return "layer", parts[0]
    if len(parts) > 2 and parts[0] == "standins":
        return "standin", parts[1]
    if len(parts) > 2 and parts[0] == "peers":
        return "peer", parts[1]
    if len(parts) > 1 and parts[0] == "tests":
        return "tests", None
    return None, parts[0] if len(parts) > 1 else None


def check_plain_include(name, kind, here_dir, test, where, folder):
    """The includes every checked folder treats alike: the test support, a file of the folder itself
    (folder, as "net/"), and a name that is neither."""
    if kind == "tests" or (kind is None and "/" not in name
                           and not os.path.exists(os.path.join(here_dir, name))
                           and os.path.exists(os.path.join(top, "tests", "support", name))):
        if not test:
            errors.append(f'{where}: "{name}" belongs to the tests, included outside them')
    elif "/" not in name and os.path.exists(os.path.join(here_dir, name)):
        if TEST_FILE.search(name) and not test:
            errors.append(f'{where}: "{name}" is a test header, included outside the tests')
    elif "/" in name:
        errors.append(f'{where}: "{name}" names a folder outside the layer order')
    else:
        errors.append(f'{where}: "{name}" is no file of {folder}; include it by its folder')


def check_layer_file(path, folder):
    own = RANK[folder]
    test = bool(TEST_FILE.search(path))
    here_dir = os.path.dirname(path)
    for number, name in includes(path):
        where = f"{rel(path)}:{number}"
        kind, what = target_of(name)
        if kind == "layer":
            if RANK[what] > own:
                errors.append(f'{where}: "{name}" points up the order ({folder}/ comes before {what}/)')
            elif what == folder and TEST_FILE.search(name) and not test:
                errors.append(f'{where}: "{name}" is a test header, included outside the tests')
        elif kind == "standin":
            if what not in STANDINS:
                errors.append(f'{where}: "{name}": standins/{what}/ has no place in the order (STANDINS)')
            elif own < RANK[STANDINS[what]]:
                errors.append(f'{where}: "{name}": standins/{what}/ is for {STANDINS[what]}/ and above')
        elif kind == "peer":
            errors.append(f'{where}: "{name}": peers/{what}/ stands above the whole library; no layer includes it')
        else:
            check_plain_include(name, kind, here_dir, test, where, f"{folder}/")


def check_outside(folder, highest, what, headers=(), peers=()):
    """Files of folder may include the layers before rank highest, their own folder, the
    stand-in headers named by the prefixes in headers and the peer folders named in peers."""
    allowed = ", ".join(f + "/" for f in ORDER if RANK[f] < highest)
    refused = (f"may include only {allowed}" if allowed
               else "stands below the library and includes none of its layers")
    for path in sources(os.path.join(top, folder)):
        for number, name in includes(path):
            kind, target = target_of(name)
            where = f"{rel(path)}:{number}"
            if kind == "layer" and RANK[target] >= highest:
                errors.append(f'{where}: "{name}": {what} {refused}')
            elif kind == "standin" and not os.path.join("standins", target) == folder:
                errors.append(f'{where}: "{name}": {what} includes standins/{target}/, which is not its own')
            elif kind == "peer" and not os.path.join("peers", target) == folder and target not in peers:
                errors.append(f'{where}: "{name}": {what} includes peers/{target}/, which is not below it')
            elif kind is None and "/" in name and not name.startswith(folder + "/") \
                    and not name.startswith(tuple(headers)) \
                    and not os.path.exists(os.path.join(top, folder, name)):
                errors.append(f'{where}: "{name}": {what} includes a folder outside the layer order')


def check_sqlplugin_file(path, folder):
    own = SQLPLUGIN_RANK[folder]
    test = bool(TEST_FILE.search(path))
    here_dir = os.path.dirname(path)
    for number, name in includes(path):
        where = f"{rel(path)}:{number}"
        parts = name.split("/")
        kind, what = target_of(name)
        if parts[0] == "sqlplugin" and len(parts) > 2:
            if parts[1] not in SQLPLUGIN_RANK:
                errors.append(f'{where}: "{name}": sqlplugin/{parts[1]}/ has no place in SQLPLUGIN_ORDER')
            elif SQLPLUGIN_RANK[parts[1]] > own:
                errors.append(f'{where}: "{name}" points up the order ({folder}/ comes before {parts[1]}/)')
            elif TEST_FILE.search(name) and not test:
                errors.append(f'{where}: "{name}" is a test header, included outside the tests')
        elif kind == "layer":
            continue
        elif kind == "standin":
            if what not in STANDINS:
                errors.append(f'{where}: "{name}": standins/{what}/ is not for the plug-in')
        elif kind == "peer":
            errors.append(f'{where}: "{name}": peers/{what}/ stands above the plug-in; it never includes a peer')
        elif "/" in name and name.startswith(SQLPLUGIN_HEADERS):
            continue
        elif "/" in name and name.startswith(SQLPLUGIN_TEST_HEADERS):
            if not test:
                errors.append(f'{where}: "{name}": the simulated server is for the plug-in\'s tests only')
        else:
            check_plain_include(name, kind, here_dir, test, where, f"sqlplugin/{folder}/")


def check_sqlplugin_cmake():
    lists = os.path.join(top, "sqlplugin", "CMakeLists.txt")
    if not os.path.exists(lists):
        return
    text = re.sub(r"#[^\n]*", "", open(lists).read())
    last = -1
    built = set()
    for call in re.findall(r"qk_library\(([^)]*)\)", text):
        words = call.split()
        target = words[0]
        folders, deps, key = [], [], None
        for w in words[1:]:
            if w.isupper():
                key = w
            elif key == "FOLDERS":
                folders.append(w)
            elif key == "DEPS":
                deps.append(w)
        if len(folders) != 1 or folders[0] not in SQLPLUGIN_RANK or SQLPLUGIN_LIBRARY[folders[0]] != target:
            errors.append(f"sqlplugin/CMakeLists.txt: {target} builds {folders}, not one plug-in folder by its name")
            continue
        rank = SQLPLUGIN_RANK[folders[0]]
        if rank < last:
            errors.append(f"sqlplugin/CMakeLists.txt: {target} comes after a higher layer")
        last = max(last, rank)
        for dep in deps:
            if dep.startswith("qksql_") and dep not in built:
                errors.append(f"sqlplugin/CMakeLists.txt: {target} links {dep}, which is not built before it")
        built.add(target)


def check_cmake():
    lists = os.path.join(top, "qkclient", "CMakeLists.txt")
    text = open(lists).read()
    text = re.sub(r"#[^\n]*", "", text)
    calls = re.findall(r"qk_library\(([^)]*)\)", text)
    seen = {}  # library -> its rank
    last = -1
    for call in calls:
        words = call.split()
        target = words[0]
        groups, key = {}, None
        for w in words[1:]:
            if w.isupper():
                key = w
                groups.setdefault(key, [])
            elif key:
                groups[key].append(w)
        folders = groups.get("FOLDERS", [])
        unknown = [f for f in folders if f not in RANK]
        if unknown or not folders:
            errors.append(f"qkclient/CMakeLists.txt: {target} builds {folders}, not folders of the order")
            continue
        rank = max(RANK[f] for f in folders)
        if rank < last:
            errors.append(f"qkclient/CMakeLists.txt: {target} ({'/, '.join(folders)}/) comes after a higher layer")
        last = max(last, rank)
        for dep in groups.get("DEPS", []):
            if dep.startswith("qk_standin_"):
                name = dep[len("qk_standin_"):]
                if name not in STANDINS or rank < RANK[STANDINS[name]]:
                    errors.append(f"qkclient/CMakeLists.txt: {target} links {dep}, a stand-in not for its layer")
            elif dep not in seen:
                errors.append(f"qkclient/CMakeLists.txt: {target} links {dep}, which is not built before it")
            elif seen[dep] > rank:
                errors.append(f"qkclient/CMakeLists.txt: {target} links {dep} of a higher layer")
        seen[target] = rank
    for dirpath, dirs, files in os.walk(top):
        dirs[:] = [d for d in dirs if d not in (".git", "build")]
        for name in files:
            if name == "CMakeLists.txt" or name.endswith(".cmake"):
                path = os.path.join(dirpath, name)
                if "LINK_INTERFACE_MULTIPLICITY" in open(path).read():
                    errors.append(f"{rel(path)}: LINK_INTERFACE_MULTIPLICITY: the layers must not need it")


def subfolders(tree):
    root = os.path.join(top, tree)
    if not os.path.isdir(root):
        return []
    return [name for name in sorted(os.listdir(root)) if os.path.isdir(os.path.join(root, name))]


def check_folders(tree, rank, order, check_file):
    """Every source of every folder of tree (qkclient, sqlplugin) through check_file; a folder
    without a rank has no place in order."""
    root = os.path.join(top, tree)
    if not os.path.isdir(root):
        return
    for folder in sorted(os.listdir(root)):
        if not os.path.isdir(os.path.join(root, folder)):
            continue
        if folder not in rank:
            errors.append(f"{tree}/{folder}/ has no place in {order}")
            continue
        for path in sources(os.path.join(root, folder)):
            check_file(path, folder)


def main():
    check_folders("qkclient", RANK, "the layer order (scripts/check_layers.py ORDER)", check_layer_file)
    for name in subfolders("standins"):
        if name in PEERS:
            errors.append(f"standins/{name}/ is a peer program: its place is peers/{name}/")
        elif name not in STANDIN_HEADERS:
            errors.append(f"standins/{name}/ has no place among the stand-ins (STANDIN_HEADERS)")
        else:
            check_outside(os.path.join("standins", name), RANK["base"], f"standins/{name}/", STANDIN_HEADERS[name])
    for name in subfolders("peers"):
        if name not in PEERS:
            errors.append(f"peers/{name}/ has no place among the peers (PEERS)")
        else:
            check_outside(os.path.join("peers", name), len(ORDER), f"peers/{name}/", (), PEERS[name])
    check_outside(os.path.join("tests", "support"), RANK["base"] + 1, "tests/support/")
    check_folders("sqlplugin", SQLPLUGIN_RANK, "the plug-in's order (SQLPLUGIN_ORDER)", check_sqlplugin_file)
    check_cmake()
    check_sqlplugin_cmake()
    for e in errors:
        print(e)
    if errors:
        print(f"check_layers: {len(errors)} dependencies point up the layer order", file=sys.stderr)
        return 1
    print("check_layers: every include and library points down the layer order")
    return 0


if __name__ == "__main__":
    sys.exit(main())
