#include "base/malloc_cache.h"

#include <gtest/gtest.h>

namespace tavlin {
namespace {

TEST(MallocCache, TheCountIsAddedUnlessTheUserNamedOne) {
  const std::string ours = "glibc.malloc.tcache_count=256";
  const std::pair<const char*, std::optional<std::string>> cases[] = {
      {nullptr, ours},
      {"", ours},
      {"glibc.malloc.arena_max=2", "glibc.malloc.arena_max=2:" + ours},
      {"glibc.malloc.arena_max=2:glibc.malloc.mmap_threshold=4096",
       "glibc.malloc.arena_max=2:glibc.malloc.mmap_threshold=4096:" + ours},
      {"glibc.malloc.tcache_count=7", std::nullopt},
      {"glibc.malloc.arena_max=2:glibc.malloc.tcache_count=0", std::nullopt},
      // Names that only look like it, and a name without a value, which glibc ignores.
      {"glibc.malloc.tcache_counts=9", "glibc.malloc.tcache_counts=9:" + ours},
      {"x.glibc.malloc.tcache_count=9", "x.glibc.malloc.tcache_count=9:" + ours},
      {"glibc.malloc.tcache_count", "glibc.malloc.tcache_count:" + ours},
  };
  for (const auto& [current, expected] : cases) {
    EXPECT_EQ(malloc_cache::tunablesToStartWith(current), expected) << (current ? current : "(unset)");
  }
}

}  // namespace
}  // namespace tavlin
