// Work that waits (the network, the router, the host) runs on background threads; its result
// comes back to the thread of the object that asked, and not at all once that object is gone.
#pragma once

#include <QFutureWatcher>
#include <QThreadPool>
#include <QtConcurrent/QtConcurrentRun>

#include <type_traits>
#include <utility>

namespace tavlin::connect::app {

// Larger than the number of cores: its threads wait for peers, they do not compute.
QThreadPool& backgroundPool();

template <class Work, class Done>
void runOn(QThreadPool& pool, QObject* owner, Work work, Done done) {
  using R = std::invoke_result_t<Work>;
  auto* watcher = new QFutureWatcher<R>(owner);
  QObject::connect(watcher, &QFutureWatcher<R>::finished, owner, [watcher, done = std::move(done)]() mutable {
    if constexpr (std::is_void_v<R>) {
      done();
    } else {
      done(watcher->result());
    }
    watcher->deleteLater();
  });
  watcher->setFuture(QtConcurrent::run(&pool, std::move(work)));
}

template <class Work, class Done>
void runInBackground(QObject* owner, Work work, Done done) {
  runOn(backgroundPool(), owner, std::move(work), std::move(done));
}

}  // namespace tavlin::connect::app
