#include "net/tls_record_buffers.h"

#include <openssl/crypto.h>
#include <pthread.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstdlib>
#include <cstring>

namespace tavlin::net {
namespace tls_record_buffers {
namespace {

// Every block starts with its usable size, which free and realloc are not told; sixteen bytes
// keep what follows aligned for any type, as malloc's own blocks are.
constexpr size_t kHeader = 16;
static_assert(kHeader >= sizeof(size_t) && kHeader % alignof(std::max_align_t) == 0);

// OpenSSL's read buffers are 16 712 bytes and its write buffers 16 584 (a full record with its
// header and the cipher's overhead); every size in this range gets a block of the same size, so
// that any kept block serves any record buffer.
constexpr size_t kRecordSmallest = 16 * 1024 + 1;
constexpr size_t kRecordBlock = 17 * 1024;

bool isRecordSize(size_t size) { return size >= kRecordSmallest && size <= kRecordBlock; }

// Read and written by its own thread only. Trivially destructible, so that it stays usable until the
// thread is gone: OpenSSL frees its per-thread state from a pthread key's destructor, after the
// thread's C++ destructors have run.
struct KeptBlocks {
  std::array<void*, kKeptPerThread> blocks;
  size_t count;
  bool givenBackAtExit;  // the thread's exit gives them back
};
constinit thread_local KeptBlocks kept{};

void giveBack(void* blocks) {
  auto* k = static_cast<KeptBlocks*>(blocks);
  for (size_t i = 0; i < k->count; ++i) std::free(k->blocks[i]);
  k->count = 0;
  k->givenBackAtExit = false;
}

// Whether the thread's exit gives its kept blocks back, arranging it on first use. A pthread key
// rather than a C++ destructor: a block kept again by a later key destructor sets the key again,
// and the thread's exit then runs this once more.
bool givenBackAtThreadExit() {
  if (kept.givenBackAtExit) return true;
  static pthread_key_t key;
  static const bool made = pthread_key_create(&key, giveBack) == 0;
  kept.givenBackAtExit = made && pthread_setspecific(key, &kept) == 0;
  return kept.givenBackAtExit;
}

void* withSize(void* raw, size_t usable) {
  if (raw == nullptr) return nullptr;
  std::memcpy(raw, &usable, sizeof usable);
  return static_cast<char*>(raw) + kHeader;
}

char* rawOf(void* block) { return static_cast<char*>(block) - kHeader; }

size_t usableOf(void* block) {
  size_t usable;
  std::memcpy(&usable, rawOf(block), sizeof usable);
  return usable;
}

}  // namespace

void* allocate(size_t size, const char*, int) {
  if (!isRecordSize(size)) return size > SIZE_MAX - kHeader ? nullptr : withSize(std::malloc(size + kHeader), size);
  if (kept.count > 0) return withSize(kept.blocks[--kept.count], kRecordBlock);
  return withSize(std::malloc(kRecordBlock + kHeader), kRecordBlock);
}

void release(void* block, const char*, int) {
  if (block == nullptr) return;
  char* raw = rawOf(block);
  if (usableOf(block) == kRecordBlock && kept.count < kKeptPerThread && givenBackAtThreadExit()) {
    kept.blocks[kept.count++] = raw;
    return;
  }
  std::free(raw);
}

void* resize(void* block, size_t size, const char* file, int line) {
  if (block == nullptr) return allocate(size, file, line);
  if (size == 0) {
    release(block, file, line);
    return nullptr;
  }
  const size_t usable = usableOf(block);
  if (usable == kRecordBlock && isRecordSize(size)) return block;  // every record size fits
  if (usable != kRecordBlock && !isRecordSize(size)) {
    if (size > SIZE_MAX - kHeader) return nullptr;
    return withSize(std::realloc(rawOf(block), size + kHeader), size);
  }
  // Into or out of the record blocks: a block of the other kind, as realloc would move it.
  void* moved = allocate(size, file, line);
  if (moved == nullptr) return nullptr;
  std::memcpy(moved, block, std::min(usable, size));
  release(block, file, line);
  return moved;
}

}  // namespace tls_record_buffers

bool keepTlsRecordBuffersPerThread() {
  return CRYPTO_set_mem_functions(tls_record_buffers::allocate, tls_record_buffers::resize,
                                  tls_record_buffers::release) == 1;
}

}  // namespace tavlin::net
