#!/usr/bin/env python3
"""The hand-outs of the power-cut test (scripts/vm/powercut.sh) and the check of a disk after a cut.

  powercut-files.py make ROOT
      writes ROOT/old/hand and ROOT/new/hand, the old and the new version of one hand-out (the
      same bytes on every run: they come from a fixed seed), and ROOT/sums.json, every file's
      SHA-256 in each version
  powercut-files.py check ROOT FOLDER [--all-new]
      reads every file in FOLDER (a copy of the hand-out after a cut) and sorts it: whole old,
      whole new, torn (neither), a temporary of the run (a name starting ".haldrin-", or on
      vfat "HL", six letters or digits and ".TMP" in either case), or
      stray (a name neither version has), a file or folder that cannot be read counting as torn;
      a name the old version has that is gone is lost, a
      name only the new version has that is absent counts as old. Prints one line of counts,
      then the torn, lost and stray names; exits 1 when a file is torn, lost or stray, and with
      --all-new also when a file is not new or a temporary remains.
"""

import hashlib
import json
import os
import random
import re
import sys

TEMPORARY_SHORT = re.compile(r"HL[A-Z0-9]{6}\.TMP", re.IGNORECASE)


def temporary(name):
    """Whether `name` is shaped like a temporary of the run."""
    return name.startswith(".haldrin-") or TEMPORARY_SHORT.fullmatch(name) is not None

KIB = 1024
MIB = 1024 * KIB


def layout():
    """Each file's path in the hand-out with its size in the old and in the new version (None:
    not in that version) and whether the new version keeps the old bytes."""
    files = [
        ("readme.txt", 900, 900, True),
        ("setup.exe", 3 * MIB, 3 * MIB, False),
        ("data/big.bin", 6 * MIB, 8 * MIB, False),
        ("data/table.csv", 200 * KIB, 180 * KIB, False),
        ("data/emptied.dat", 10 * KIB, 0, False),
        ("data/one.txt", 1, 2, False),
        ("lib/x/keep.so", 512 * KIB, 512 * KIB, True),
        ("media/clip.bin", None, 4 * MIB, False),
    ]
    files += [(f"docs/manual-{i:02}.txt", 64 * KIB, 96 * KIB, False) for i in range(12)]
    files += [(f"docs/same-{i:02}.txt", 32 * KIB, 32 * KIB, True) for i in range(4)]
    files += [(f"media/pic-{i:02}.png", 128 * KIB, 128 * KIB, False) for i in range(8)]
    files += [(f"lib/x/y/z/mod-{i:02}.so", None, 256 * KIB, False) for i in range(10)]
    return files


def write(path, data):
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "wb") as f:
        f.write(data)


def make(root):
    rng = random.Random(19)
    sums = {"old": {}, "new": {}}
    for name, old_size, new_size, same in layout():
        old = rng.randbytes(old_size) if old_size is not None else None
        new = old if same else rng.randbytes(new_size)
        for version, data in (("old", old), ("new", new)):
            if data is None:
                continue
            write(os.path.join(root, version, "hand", name), data)
            sums[version][name] = hashlib.sha256(data).hexdigest()
    with open(os.path.join(root, "sums.json"), "w") as f:
        json.dump(sums, f, indent=1, sort_keys=True)


def sha256_of(path):
    h = hashlib.sha256()
    with open(path, "rb") as f:
        while chunk := f.read(MIB):
            h.update(chunk)
    return h.hexdigest()


def check(root, folder, all_new):
    with open(os.path.join(root, "sums.json")) as f:
        sums = json.load(f)
    old, new = sums["old"], sums["new"]
    counts = dict.fromkeys(("old", "new", "torn", "lost", "temporaries", "stray"), 0)
    torn, stray, seen = [], [], set()
    def unreadable(e):
        counts["torn"] += 1
        torn.append(f"{os.path.relpath(e.filename, folder)} (folder unreadable: {e.strerror})")

    for top, folders, names in os.walk(folder, onerror=unreadable):
        for name in folders + names:
            if temporary(name):
                counts["temporaries"] += 1
        folders[:] = [d for d in folders if not temporary(d)]
        for name in names:
            if temporary(name):
                continue
            path = os.path.join(top, name)
            rel = os.path.relpath(path, folder)
            seen.add(rel)
            if rel not in new:
                counts["stray"] += 1
                stray.append(rel)
                continue
            try:
                digest = sha256_of(path)
            except OSError as e:
                counts["torn"] += 1
                torn.append(f"{rel} (unreadable: {e.strerror})")
                continue
            if digest == new[rel]:
                counts["new"] += 1
            elif digest == old.get(rel):
                counts["old"] += 1
            else:
                counts["torn"] += 1
                torn.append(f"{rel} ({os.path.getsize(path)} bytes)")
    lost = sorted(set(old) - seen)
    counts["lost"] = len(lost)
    counts["old"] += len(set(new) - set(old) - seen)
    print(" ".join(f"{k}={v}" for k, v in counts.items()))
    for label, names in (("torn", torn), ("lost", lost), ("stray", stray)):
        for name in sorted(names):
            print(f"  {label}: {name}")
    bad = counts["torn"] or counts["lost"] or counts["stray"]
    if all_new and (counts["new"] != len(new) or counts["temporaries"]):
        bad = True
    return 1 if bad else 0


def main(argv):
    if len(argv) == 3 and argv[1] == "make":
        make(argv[2])
        return 0
    if len(argv) in (4, 5) and argv[1] == "check" and argv[4:] in ([], ["--all-new"]):
        return check(argv[2], argv[3], len(argv) == 5)
    print(__doc__, file=sys.stderr)
    return 2


if __name__ == "__main__":
    sys.exit(main(sys.argv))
