// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once
#include <QObject>
#include <atomic>
#include <condition_variable>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

class TThreadRelay;

// A worker thread with the GUI hand-off the program relies on.
//
// Threads: the object is made, started, joined and destroyed on the GUI thread (the thread
// of the running QCoreApplication). Execute() runs on the worker. Synchronize() and Queue()
// are called on the worker and run their method on the GUI thread, through the Qt event loop
// or from WaitForServing(): Synchronize() blocks the worker until the method has returned,
// Queue() does not wait at all. Methods run in the order the worker handed them over.
class TThread {
 public:
  TThread();
  virtual ~TThread();  // joins a started thread (serving its Synchronize calls)
  TThread(const TThread&) = delete;
  TThread& operator=(const TThread&) = delete;

  // Starts Execute() on a new thread. `onFinished`, if given, runs on the GUI thread after
  // Execute() has returned or thrown (unless the object is destroyed first).
  void Start(std::function<void()> onFinished = {});

  void Terminate() { terminated_.store(true); }
  bool Terminated() const { return terminated_.load(); }

  // Execute() has returned or thrown. Read on any thread.
  bool Finished() const;
  // What ended Execute() by throwing; null when it returned or still runs.
  std::exception_ptr FatalException() const;

  // GUI thread: waits until Execute() has ended, running the worker's Synchronize calls
  // meanwhile, then joins the thread. The event loop need not run.
  void WaitForServing();

 protected:
  virtual void Execute() = 0;

  // Worker thread: runs `method` on the GUI thread and returns once it has run there. What it
  // throws is thrown again here.
  void Synchronize(const std::function<void()>& method);

  // Worker thread: runs `method` on the GUI thread later, after the methods handed over before
  // it and before any later Synchronize(); returns at once. A method that was never run when
  // the thread object goes is dropped. What a queued method throws is thrown here at the
  // worker's next Queue() or Synchronize().
  void Queue(std::function<void()> method);

 private:
  void ServePending();
  void RunQueued();
  void PostServe();

  std::unique_ptr<TThreadRelay> relay_;  // lives on the GUI thread; queued calls die with it
  std::thread thread_;
  std::atomic<bool> terminated_{false};

  mutable std::mutex mutex_;
  std::condition_variable cv_;
  // Guarded by mutex_:
  std::vector<std::function<void()>> queued_;
  std::exception_ptr queuedError_;
  const std::function<void()>* pending_ = nullptr;
  bool serving_ = false;
  bool served_ = false;
  std::exception_ptr methodError_;
  bool finished_ = false;
  std::exception_ptr fatal_;

  std::vector<std::function<void()>> running_;  // GUI thread: the batch of queued methods it runs
};
