#pragma once

#include <chrono>
#include <functional>
#include <stop_token>
#include <string>

#include "haldrin/engine/CopyEngine.h"

// A run onto a Windows share whose server stops answering: its calls into the share block in the
// kernel (a write with data in flight, a flush) for as long as the server is away, and nothing can
// wake them. The run is made on a thread of its own instead, and the caller gives it up once the
// server has answered nothing for a while.
namespace haldrin::engine {

// Whether `destination` lies on a Windows share (the kernel's CIFS, gvfs's smb-share folders,
// smbnetfs), told from the mount table and the path alone, without asking the share anything.
bool IsOnShareByPath(const std::string& destination);

// Calls `work` and returns what it returns or rethrows what it throws. Where `onShare` (the
// destination lies on a share, or options.watchEveryDisk), `work` runs on a thread of its own while
// the caller asks the share for its free space (statfs, through Sys()) every
// options.serverAskedEvery. When one such question gets no answer within
// options.serverAnswersWithin, or an answer saying that the connection is gone, the caller asks
// `giveUp` to stop and throws Failure("copy into", destination, why), leaving the thread to end
// whenever its calls come back: `work` must own everything it touches, and must stop starting
// anything new once `giveUp` is asked to stop.
void WhileTheServerAnswers(bool onShare, const std::string& destination, const CopyOptions& options,
                           const std::stop_source& giveUp, std::function<void()> work);

// How many threads that WhileTheServerAnswers left behind are still under way: the thread of a run
// given up (blocked in a call into the share, or ending), and a question to a share that had not
// come back when its run ended. Each makes its calls through Sys() until it ends.
std::size_t ThreadsLeftBehind() noexcept;

// Flushes what was written onto the share of `destination` before this run, through descriptors
// of its own, until one flush passes (at most three tries): a write-back error of pages an earlier
// run left (its server went away meanwhile) is that run's, which it reported already, and must
// not fail the flush of this run. Threads that earlier runs left behind are waited for first, up
// to `waitAtMost`: once their server is back, their last writes (and the errors those meet) come
// when their calls return, which may be after this run has begun. Throws Failure when no try
// passes.
void SettleEarlierWrites(const std::string& destination, std::chrono::milliseconds waitAtMost);

}  // namespace haldrin::engine
