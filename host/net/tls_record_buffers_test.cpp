#include "net/tls_record_buffers.h"

#include <gtest/gtest.h>
#include <pthread.h>

#include <cstring>
#include <thread>
#include <vector>

namespace tavlin::net {
namespace {

namespace rb = tls_record_buffers;

// OpenSSL's sizes for a TLS record's read and write buffers.
constexpr size_t kReadBuffer = 16712;
constexpr size_t kWriteBuffer = 16584;

void* take(size_t size) { return rb::allocate(size, __FILE__, __LINE__); }
void give(void* block) { rb::release(block, __FILE__, __LINE__); }

TEST(TlsRecordBuffers, AFreedRecordBufferServesTheNextRecordOfEitherKind) {
  std::thread([] {  // a thread that keeps no blocks yet
  void* read = take(kReadBuffer);
  ASSERT_NE(read, nullptr);
  std::memset(read, 0xa5, kReadBuffer);
  give(read);
  void* write = take(kWriteBuffer);
  EXPECT_EQ(write, read);
  // A write buffer in a block that served a read buffer: all of it is there (ASan checks).
  std::memset(write, 0x5a, kWriteBuffer);
  give(write);
  void* other = take(100);
  EXPECT_NE(other, read) << "a small allocation is no record buffer";
  give(other);
  }).join();
}

TEST(TlsRecordBuffers, AThreadKeepsAFewAndHandsTheRestToFree) {
  std::thread([] {
    std::vector<void*> blocks;
    for (size_t i = 0; i < rb::kKeptPerThread + 2; ++i) blocks.push_back(take(kReadBuffer));
    for (void* b : blocks) give(b);
    // It kept the first it was given back, and hands out the most recent first.
    for (size_t i = rb::kKeptPerThread; i-- > 0;) EXPECT_EQ(take(kWriteBuffer), blocks[i]) << i;
    for (size_t i = 0; i < rb::kKeptPerThread; ++i) give(blocks[i]);
    // The thread's end gives them back (a leak otherwise, which the sanitizer build reports).
  }).join();
}

TEST(TlsRecordBuffers, ABufferFreedAsTheThreadEndsIsGivenBackToo) {
  // OpenSSL frees a thread's state from a pthread key's destructor, which may run after the
  // one that gives the kept blocks back; a block kept then is given back in a further round.
  give(take(kReadBuffer));  // the blocks' own key exists before this one
  static pthread_key_t late;
  ASSERT_EQ(pthread_key_create(&late, [](void*) { give(take(kReadBuffer)); }), 0);
  std::thread([] {
    give(take(kReadBuffer));
    pthread_setspecific(late, &late);
  }).join();
  pthread_key_delete(late);
}

TEST(TlsRecordBuffers, ResizeKeepsTheBytesIntoAndOutOfRecordBlocks) {
  struct Case {
    size_t from, to;
  } cases[] = {
      {100, 200},                   // both malloc's
      {100, kReadBuffer},           // into a record block
      {kReadBuffer, 100},           // out of one
      {kReadBuffer, kWriteBuffer},  // record to record
      {kWriteBuffer, 40000},        // past the record blocks
      {40000, kWriteBuffer},        // back into one
  };
  for (const auto& c : cases) {
    auto* block = static_cast<unsigned char*>(take(c.from));
    ASSERT_NE(block, nullptr);
    for (size_t i = 0; i < c.from; ++i) block[i] = static_cast<unsigned char>(i * 7);
    auto* resized = static_cast<unsigned char*>(rb::resize(block, c.to, __FILE__, __LINE__));
    ASSERT_NE(resized, nullptr) << c.from << " → " << c.to;
    for (size_t i = 0; i < std::min(c.from, c.to); ++i) {
      ASSERT_EQ(resized[i], static_cast<unsigned char>(i * 7)) << c.from << " → " << c.to << " at " << i;
    }
    std::memset(resized, 0, c.to);
    give(resized);
  }
}

TEST(TlsRecordBuffers, ResizeOfNothingAllocatesAndToNothingFrees) {
  void* block = rb::resize(nullptr, kReadBuffer, __FILE__, __LINE__);
  ASSERT_NE(block, nullptr);
  std::memset(block, 1, kReadBuffer);
  EXPECT_EQ(rb::resize(block, 0, __FILE__, __LINE__), nullptr);
  give(nullptr);
}

}  // namespace
}  // namespace tavlin::net
