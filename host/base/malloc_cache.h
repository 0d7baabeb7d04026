// glibc's per-thread cache of freed blocks, made deep enough for a server's loops.
//
// glibc keeps seven freed blocks of each small size on a thread and sends the rest through its
// arena's slow path. A loop that has a few dozen calls in flight holds several blocks of the same
// size for each (coroutine frames, handlers, header tables), so under load most of those blocks
// overflow the cache on free and miss it on the next allocation. glibc takes a deeper cache only
// from its GLIBC_TUNABLES variable as a program starts, so the program starts itself once more
// with it set, and then puts the variable back as it found it, so that its children start as they
// would have.
#pragma once

#include <optional>
#include <string>

namespace tavlin {

// Call first thing in main(), before any other thread exists: on the first pass it replaces the
// process (argv is passed on as it is); when it returns, the cache is in effect, or the program
// goes on with glibc's default (the user named the count, or the restart failed).
void startWithDeepMallocCache(char** argv);

namespace malloc_cache {

inline constexpr const char* kTunable = "glibc.malloc.tcache_count";
// Blocks kept per size and thread. A freed block waits here instead of in the arena; the cache
// holds no more than the thread had in use at once.
inline constexpr unsigned kBlocksPerSize = 256;

// The GLIBC_TUNABLES to start again with, given the current value (null when unset): the current
// tunables with the count added, or none when they name a count already (the user's choice, which
// stands).
std::optional<std::string> tunablesToStartWith(const char* current);

}  // namespace malloc_cache
}  // namespace tavlin
