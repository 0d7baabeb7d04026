// OpenSSL's record buffers, kept per thread between records.
//
// The server gives a connection's record buffers back whenever it has no record in them
// (SSL_MODE_RELEASE_BUFFERS), so that an idle connection holds none. A busy connection therefore
// allocates and frees a buffer of about 16 KiB around nearly every record it reads or writes: five
// for every call the origin forwards, each a trip through malloc's slow path for large chunks.
// Installed as OpenSSL's allocator, this keeps a few such blocks on each thread for the next
// record and hands everything else to malloc as it is.
#pragma once

#include <cstddef>

namespace tavlin::net {

// Makes OpenSSL allocate through the functions below. Call it first thing in main(): OpenSSL
// accepts it only before its first allocation, and keeps malloc (returning false) after that.
bool keepTlsRecordBuffersPerThread();

namespace tls_record_buffers {

// The blocks a thread keeps: a read and a write buffer each for the phone's connection and the
// music server's, which a loop's call goes through in turn. A record buffer freed while they are
// all there goes to free().
inline constexpr size_t kKeptPerThread = 4;

// OpenSSL's allocator hooks (CRYPTO_malloc_fn, CRYPTO_realloc_fn, CRYPTO_free_fn), public for
// their tests.
void* allocate(size_t size, const char* file, int line);
void* resize(void* block, size_t size, const char* file, int line);
void release(void* block, const char* file, int line);

}  // namespace tls_record_buffers
}  // namespace tavlin::net
