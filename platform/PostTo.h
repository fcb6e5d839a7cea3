// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once
#include <QMetaObject>
#include <QObject>
#include <functional>
#include <mutex>

// Runs `call` on `target`'s thread, queued (dropped if `target` is gone first). Posted under a
// lock that the queued call takes before it reads its captures: Qt's queue is invisible to
// ThreadSanitizer, and the posting thread (the worker, a writer, the control thread) may make
// no later hand-off that would order the two threads for it.
inline void PostTo(QObject* target, std::function<void()> call) {
  static std::mutex mutex;  // static: the queued call reaches it without reading its captures
  std::lock_guard lock(mutex);
  QMetaObject::invokeMethod(
      target,
      [call = std::move(call)] {
        { std::lock_guard posted(mutex); }
        call();
      },
      Qt::QueuedConnection);
}
