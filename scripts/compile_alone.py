#!/usr/bin/env python3
"""scripts/compile_alone.py [--all | --since=COMMIT | FILE...] [--list] [--record] [--jobs=N] [--tree=DIR]

Proves that sources compile on their own, as a plain build without unity batches compiles them: a
unity batch hides a source that uses what an earlier source of its batch included. Each source is
parsed alone with its own command line (clang -fsyntax-only, no code made) from a configure without
unity batches and without the standard headers precompiled (QK_STD_PCH=OFF: a source sees only what
it includes, as with g++; the test files keep the test framework's precompiled header, as every
build gives them), in the tree build/alone.

Which sources:
  (default)       those changed since the commit recorded in .ci/plain_build_proven, where every
                  source last compiled on its own, and those that include a changed file, however
                  deeply: what CI runs. Every source when that commit is not in the history.
  --since=COMMIT  the same, since where the branch left another commit (e.g. main: what a
                  branch changed, also once main has moved on)
  --all           every source the default configure builds
  FILE...         the sources named, and those that include a file named
  --list          names the sources chosen, and compiles nothing
  --record        after every source compiled on a working tree without changes (--all, or the
                  default check, which adds what changed to what the recorded commit proved),
                  writes the commit checked out into .ci/plain_build_proven, to be committed: CI
                  then checks only what changes after it. Moving the record forward keeps CI's
                  stage short.

Exits 0 when every source checked compiles, 1 with the compiler's errors of each that does not, 2 on
a wrong argument or a configure that failed.
"""
import json
import os
import re
import shlex
import shutil
import subprocess
import sys
from concurrent.futures import ThreadPoolExecutor

ROOT = os.path.dirname(os.path.dirname(os.path.realpath(__file__)))
RECORD = os.path.join(ROOT, ".ci", "plain_build_proven")
COMPILED = (".c", ".cc", ".cpp", ".cxx", ".h", ".hh", ".hpp", ".hxx", ".inc", ".ipp", ".tcc")
INCLUDE = re.compile(r'^\s*#\s*include\s*([<"])([^">]+)[">]', re.M)


def fail(why, code=2):
    print(f"compile_alone: {why}", file=sys.stderr)
    sys.exit(code)


def git(*args):
    p = subprocess.run(["git", "-C", ROOT, *args], capture_output=True, text=True)
    return p.stdout if p.returncode == 0 else None


def configure(tree):
    env = dict(os.environ, CC="clang", CXX="clang++")
    # A tree configured with another compiler keeps it: it is configured afresh.
    cache = os.path.join(tree, "CMakeCache.txt")
    if os.path.exists(cache):
        with open(cache) as f:
            if not re.search(r"^CMAKE_CXX_COMPILER:[A-Z]*=.*clang\+\+", f.read(), re.M):
                shutil.rmtree(tree)
    generator = [] if os.path.exists(os.path.join(tree, "build.ninja")) else ["-G", "Ninja"]
    p = subprocess.run(["cmake", "-S", ROOT, "-B", tree, *generator, "-DCMAKE_BUILD_TYPE=Debug",
                        "-DCMAKE_UNITY_BUILD=OFF", "-DQK_STD_PCH=OFF", "-DQK_WERROR=OFF"],
                       env=env, capture_output=True, text=True)
    if p.returncode != 0:
        sys.stderr.write(p.stdout + p.stderr)
        fail(f"the configure of {tree} failed")


def write_record():
    head = git("rev-parse", "HEAD").strip()
    with open(RECORD, "w") as f:
        f.write("# The commit at which every source last compiled on its own (scripts/compile_alone.py --record\n"
                "# writes it): CI compiles alone only the sources changed since, and those that include a\n"
                "# changed file.\n"
                f"{head}\n")
    print(f"compile_alone: recorded {head} in .ci/plain_build_proven: commit it")


def recorded_commit():
    try:
        with open(RECORD) as f:
            for line in f:
                line = line.strip()
                if line and not line.startswith("#"):
                    return line
    except OSError:
        pass
    return None


def changed_since(commit):
    """The files changed between the commit and the working tree (untracked ones too), relative to
    the root; None when the commit is not in the history."""
    if git("merge-base", "--is-ancestor", commit, "HEAD") is None:
        return None
    changed = git("diff", "--name-only", "--no-renames", commit)
    untracked = git("ls-files", "--others", "--exclude-standard")
    if changed is None or untracked is None:
        return None
    return set(changed.split()) | set(untracked.split())


def include_folders(commands):
    folders = set()
    for args in commands.values():
        for i, a in enumerate(args):
            folder = a[2:] if a.startswith("-I") and len(a) > 2 else args[i + 1] if a in ("-I", "-isystem") else None
            if folder and os.path.realpath(folder).startswith(ROOT + os.sep):
                folders.add(os.path.realpath(folder))
    return sorted(folders)


def includers(sources, commands, targets, tree):
    """The sources that are a target file (absolute paths) or include one, directly or through
    other files of the root; a precompiled header's files count as included by its users."""
    folders = include_folders(commands)

    def included_by(path):
        try:
            with open(path, errors="replace") as f:
                text = f.read()
        except OSError:
            return set()
        found, here = set(), os.path.dirname(path)
        for quote, name in INCLUDE.findall(text):
            bases = [""] if os.path.isabs(name) else ([here] if quote == '"' else []) + folders
            for base in bases:
                candidate = os.path.realpath(os.path.join(base, name))
                if os.path.isfile(candidate) and candidate.startswith(ROOT + os.sep):
                    found.add(candidate)
                    break
        return found

    def starts_of(source):
        # The source, and the list of headers of a precompiled header it reads (cmake_pch.hxx).
        args, starts = commands[source], [source]
        for i in range(len(args) - 3):
            if args[i] == "-Xclang" and args[i + 1] == "-include" and args[i + 2] == "-Xclang":
                starts.append(os.path.realpath(os.path.join(tree, args[i + 3])))
        return starts

    # Every file the sources reach, with the files that include it.
    included_from, seen = {}, set()
    pending = [start for source in sources for start in starts_of(source)]
    while pending:
        path = pending.pop()
        if path in seen:
            continue
        seen.add(path)
        for child in included_by(path):
            included_from.setdefault(child, set()).add(path)
            pending.append(child)
    # Back from the targets to every file that leads to one.
    leading, pending = set(), [t for t in targets]
    while pending:
        path = pending.pop()
        if path in leading:
            continue
        leading.add(path)
        pending.extend(included_from.get(path, ()))
    return [s for s in sources if any(start in leading for start in starts_of(s))]


def syntax_only(args):
    out, i = [], 0
    while i < len(args):
        if args[i] == "-o":
            i += 2
            continue
        out.append("-fsyntax-only" if args[i] == "-c" else args[i])
        i += 1
    return out


def main():
    listing, every, record, since, tree, named = False, False, False, None, os.path.join(ROOT, "build", "alone"), []
    jobs = len(os.sched_getaffinity(0))
    for a in sys.argv[1:]:
        if a == "--all":
            every = True
        elif a == "--list":
            listing = True
        elif a == "--record":
            record = True
        elif a.startswith("--since="):
            since = a[len("--since="):]
        elif a.startswith("--tree="):
            tree = os.path.abspath(a[len("--tree="):])
        elif a.startswith("--jobs=") and a[len("--jobs="):].isdigit() and int(a[len("--jobs="):]) > 0:
            jobs = int(a[len("--jobs="):])
        elif a in ("--help", "-h"):
            print(__doc__.strip())
            return 0
        elif a.startswith("-"):
            fail(f"unknown argument '{a}' (--help says what it takes)")
        else:
            named.append(os.path.realpath(a))
    if record and (named or since):
        fail("--record needs --all or the default check: only they prove every source of a commit")
    if record and git("status", "--porcelain") != "":
        fail("--record needs a working tree without changes: the record names a commit")

    # What changed, before anything is configured: a change without C or C++ files compiles nothing.
    base = changed = None
    if not every and not named:
        base = since or recorded_commit()
        if since:
            # What the branch changed: from where it left that commit, which may have moved on since.
            fork = git("merge-base", since, "HEAD")
            base = fork.strip() if fork else since
        changed = changed_since(base) if base else None
        if changed is not None and not any(c.endswith(COMPILED) for c in changed):
            commits = (git("rev-list", "--count", f"{base}..HEAD") or "?").strip()
            print(f"compile_alone: {len(changed)} files changed since {base[:12]} ({commits} commits), "
                  "no C or C++ source or header among them")
            if record:
                write_record()
            return 0

    configure(tree)
    with open(os.path.join(tree, "compile_commands.json")) as f:
        entries = json.load(f)
    commands = {}
    for e in entries:
        path = os.path.realpath(os.path.join(e["directory"], e["file"]))
        # Only the root's own sources: not what the configure generated in the tree.
        if path.startswith(ROOT + os.sep) and not path.startswith(tree + os.sep):
            commands[path] = (e["directory"], shlex.split(e["command"]))
    sources = sorted(commands)
    args_of = {s: commands[s][1] for s in sources}

    if every:
        picked, why = sources, "every source"
    elif named:
        missing = [n for n in named if not os.path.exists(n)]
        if missing:
            fail(f"no such file: {', '.join(missing)}")
        picked = includers(sources, args_of, set(named), tree)
        why = f"{len(picked)} of the sources named or including them"
    else:
        if changed is None:
            picked = sources
            why = (f"every source: {base or 'no commit'} is not in the history" if since else
                   f"every source: the commit recorded in .ci/plain_build_proven ({base or 'none'}) is not in the history")
        else:
            targets = {os.path.realpath(os.path.join(ROOT, c)) for c in changed}
            picked = includers(sources, args_of, targets, tree)
            commits = (git("rev-list", "--count", f"{base}..HEAD") or "?").strip()
            why = f"{len(changed)} files changed since {base[:12]} ({commits} commits): {len(picked)} sources use them"
    print(f"compile_alone: {why}", flush=True)
    if listing:
        for source in picked:
            print(os.path.relpath(source, ROOT))
        return 0

    # The precompiled headers the chosen sources read are made first.
    pch = set()
    for s in picked:
        args = args_of[s]
        pch.update(args[i + 3] for i, a in enumerate(args[:-3]) if a == "-Xclang" and args[i + 1] == "-include-pch")
    if pch:
        p = subprocess.run(["ninja", "-C", tree, *sorted(os.path.relpath(x, tree) for x in pch)],
                           capture_output=True, text=True)
        if p.returncode != 0:
            sys.stderr.write(p.stdout + p.stderr)
            fail("the precompiled headers could not be made")

    def check(source):
        directory, args = commands[source]
        p = subprocess.run(syntax_only(args), cwd=directory, capture_output=True, text=True)
        return source, p.returncode, p.stderr

    failed = []
    with ThreadPoolExecutor(max_workers=jobs) as pool:
        for source, code, err in pool.map(check, picked):
            if code != 0:
                failed.append(os.path.relpath(source, ROOT))
                sys.stderr.write(f"compile_alone: {failed[-1]} does not compile on its own:\n{err}")
    if failed:
        fail(f"{len(failed)} of {len(picked)} sources do not compile on their own: {', '.join(failed)}", 1)
    print(f"compile_alone: {len(picked)} sources compile on their own")
    if record:
        write_record()
    return 0


if __name__ == "__main__":
    sys.exit(main())
