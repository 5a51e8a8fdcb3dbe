#pragma once

#include "Plan.h"
#include "haldrin/engine/CopyEngine.h"

// The read-back after the final flush: what a run wrote onto a carried disk is read from the
// device again and compared with its source, so that a stick that keeps less than it is given
// (one that holds less than it says and wraps writes around, a bad cable) fails the run instead
// of passing for done. It runs only once every file of the run is written and flushed: a file
// read right after its own write would come back whole from a stick that wraps later writes
// around onto it, so reading each file early could never catch that stick.
namespace haldrin::engine {

// Reads back every file of `plan` that the run wrote (FileWork::written) onto the disks that
// `options.readBack` names, by up to `options.threads` workers (0: the engine's choice, as for
// the copy; where one FUSE daemon serves them all, at most four, and at most two at once on
// files of a few pieces or more), each with a buffer of its own. Before a file is read its cached
// pages are dropped (POSIX_FADV_DONTNEED), which the final flush has made clean, so that the bytes
// come from the device. Where a FUSE daemon reads the device through the kernel's cache of it and
// this process may open the device, that cache is written out; where this process may also be
// told which of its pages the cache holds, those are compared with the device read past the cache
// while the files are read, and the cache is dropped and every file read again only where they
// differ; elsewhere the cache is dropped before the files are read. So what is compared with the
// sources is what the device holds. An entry that no longer is the file the run wrote (another run
// replaced it meanwhile) is left to that run. Throws Failure naming the first file, in the plan's
// order, that reads back different or cannot be read.
void ReadBack(Plan& plan, const CopyOptions& options);

// Whether the run keeps its copies on `disk` open for the read-back (FileWork::kept): where
// exFAT's FUSE daemon serves the disk and the run reads it back. Each file read back by its name
// costs that daemon a look-up, an open and a release, one request at a time; through the copy's own
// descriptor only the read and the flush of its close are left. The daemon reads the copy from
// the same place either way: the file it wrote, by its own record of it.
bool KeepsForReadBack(const DestinationDisk& disk, const CopyOptions& options);

}  // namespace haldrin::engine
