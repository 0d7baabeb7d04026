/*
 * Creates one shared pool of up to 32 threads on first use.
 */
#include "background.h"

namespace tavlin::connect::app {

QThreadPool& backgroundPool() {
  static QThreadPool* pool = [] {
    auto* created = new QThreadPool;
    created->setMaxThreadCount(32);
    return created;
  }();
  return *pool;
}

}  // namespace tavlin::connect::app
