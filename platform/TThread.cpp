// SPDX-License-Identifier: GPL-3.0-or-later
#include "TThread.h"

#include <QCoreApplication>
#include <utility>

// Takes the worker's queued calls on the GUI thread. They are posted by method name, so the
// event carries no data written by the worker: what the GUI thread then reads of the worker's,
// it reads under TThread's mutex (which ThreadSanitizer sees, unlike Qt's own event queue).
class TThreadRelay : public QObject {
  Q_OBJECT
 public:
  TThreadRelay(std::function<void()> serve, std::function<void()> finished)
      : serve_(std::move(serve)), finished_(std::move(finished)) {}
  std::function<void()> onFinished;  // set on the GUI thread before the worker starts

 public slots:
  void Serve() { serve_(); }
  void Finish() {
    finished_();  // first: see Start
    if (onFinished) onFinished();
  }

 private:
  std::function<void()> serve_;
  std::function<void()> finished_;
};

TThread::TThread()
    : relay_(std::make_unique<TThreadRelay>([this] { ServePending(); },
                                            [this] { std::lock_guard lock(mutex_); })) {}

TThread::~TThread() {
  if (thread_.joinable()) WaitForServing();
}

void TThread::Start(std::function<void()> onFinished) {
  relay_->onFinished = std::move(onFinished);
  thread_ = std::thread([this] {
    std::exception_ptr fatal;
    try {
      Execute();
    } catch (...) {
      fatal = std::current_exception();
    }
    {
      std::lock_guard lock(mutex_);
      fatal_ = std::move(fatal);  // hand over: the worker keeps no reference
      finished_ = true;
      // Posted under the mutex that Finish takes before anything else: the event Qt makes here
      // and frees on the GUI thread is then ordered for ThreadSanitizer, which cannot see Qt's
      // queue, and no later hand-off of this thread would order it.
      QMetaObject::invokeMethod(relay_.get(), "Finish", Qt::QueuedConnection);
    }
    cv_.notify_all();
  });
}

bool TThread::Finished() const {
  std::lock_guard lock(mutex_);
  return finished_;
}

std::exception_ptr TThread::FatalException() const {
  std::lock_guard lock(mutex_);
  return fatal_;
}

void TThread::PostServe() { QMetaObject::invokeMethod(relay_.get(), "Serve", Qt::QueuedConnection); }

void TThread::Synchronize(const std::function<void()>& method) {
  std::unique_lock lock(mutex_);
  if (queuedError_) std::rethrow_exception(std::exchange(queuedError_, nullptr));
  pending_ = &method;
  served_ = false;
  methodError_ = nullptr;
  PostServe();
  cv_.notify_all();  // a GUI thread in WaitForServing() serves it from there
  cv_.wait(lock, [this] { return served_; });
  std::exception_ptr error = std::move(methodError_);
  methodError_ = nullptr;
  lock.unlock();
  if (error) std::rethrow_exception(error);
}

void TThread::Queue(std::function<void()> method) {
  std::unique_lock lock(mutex_);
  if (queuedError_) std::rethrow_exception(std::exchange(queuedError_, nullptr));
  // One post serves every method queued until it runs. Posted under the lock, as Synchronize
  // does: the GUI thread takes the lock before Qt frees the posted event, which orders the
  // two for ThreadSanitizer (Qt's own queue is invisible to it).
  if (queued_.empty()) {
    PostServe();
    cv_.notify_all();
  }
  queued_.push_back(std::move(method));
}

void TThread::RunQueued() {
  {
    std::lock_guard lock(mutex_);
    if (queued_.empty()) return;
    running_.swap(queued_);  // both keep their capacity: no allocation once warmed up
  }
  std::exception_ptr error;
  for (std::function<void()>& method : running_) {
    if (!error) {
      try {
        method();
      } catch (...) {
        error = std::current_exception();  // the rest of the batch is dropped with the worker
      }
    }
  }
  running_.clear();
  if (error) {
    std::lock_guard lock(mutex_);
    if (!queuedError_) queuedError_ = std::move(error);
  }
}

void TThread::ServePending() {
  RunQueued();  // what the worker queued before a pending Synchronize runs first
  std::unique_lock lock(mutex_);
  if (pending_ == nullptr || serving_) return;  // served already, or being served
  const std::function<void()>* method = pending_;
  serving_ = true;
  lock.unlock();
  std::exception_ptr error;
  try {
    (*method)();
  } catch (...) {
    error = std::current_exception();
  }
  lock.lock();
  serving_ = false;
  pending_ = nullptr;
  // Handed over whole, so only the worker releases it (the count inside exception_ptr is
  // invisible to ThreadSanitizer).
  methodError_ = std::move(error);
  served_ = true;
  lock.unlock();
  cv_.notify_all();
}

void TThread::WaitForServing() {
  for (;;) {
    std::unique_lock lock(mutex_);
    cv_.wait(lock, [this] { return (pending_ != nullptr && !serving_) || !queued_.empty() || finished_; });
    if (finished_) break;
    lock.unlock();
    ServePending();
  }
  if (thread_.joinable()) thread_.join();
}

#include "TThread.moc"
