// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "AutoResetEvent.h"

// A bounded queue of preallocated slots between one producer thread and one consumer thread,
// for consumers of frames that the acquisition must never wait for: the producer fills the
// next free slot in place or, when every slot is taken, drops (the caller counts); the
// consumer sleeps on the wake-up event until a slot is published. A producer with no deadline
// (a replay) may instead wait for room, which every Pop signals.
//
// Threads: Claim/Publish belong to the producer, Front/Pop to the consumer. Allocate and Clear
// only while neither side uses the queue (before a consumer thread starts or after it is
// joined). Wake and the waits may come from any thread.
template <typename Slot>
class SlotQueue {
 public:
  // Replaces the slots with `count` (at least 1) new ones, each prepared by `init(slot)`, and
  // empties the queue; all allocation happens here, never in Claim.
  template <typename Init>
  void Allocate(size_t count, Init init) {
    capacity_.store(0);
    slots_.clear();
    slots_.resize(count < 1 ? 1 : count);
    for (Slot& slot : slots_) init(slot);
    Clear();
    capacity_.store(slots_.size());
  }
  // The slots, from any thread: a status reader may ask while a run allocates them (0 then).
  size_t Capacity() const { return capacity_.load(); }
  // Slots published and not yet popped: a moment's look, from any thread.
  size_t Size() const {
    const uint64_t tail = tail_.load(std::memory_order_acquire);
    return static_cast<size_t>(head_.load(std::memory_order_acquire) - tail);
  }
  void Clear() {
    head_.store(0);
    tail_.store(0);
  }

  // Producer: the next free slot to fill, or nullptr when the queue is full.
  Slot* Claim() {
    const uint64_t head = head_.load(std::memory_order_relaxed);
    if (slots_.empty() || head - tail_.load(std::memory_order_acquire) >= slots_.size()) return nullptr;
    return &slots_[head % slots_.size()];
  }
  // Producer: hands the slot from Claim to the consumer and wakes it.
  void Publish() {
    head_.store(head_.load(std::memory_order_relaxed) + 1, std::memory_order_release);
    wake_.Set();
  }

  // Consumer: the oldest published slot, or nullptr when the queue is empty.
  Slot* Front() {
    const uint64_t tail = tail_.load(std::memory_order_relaxed);
    if (tail == head_.load(std::memory_order_acquire)) return nullptr;
    return &slots_[tail % slots_.size()];
  }
  // Consumer: gives the slot from Front back to the producer.
  void Pop() {
    tail_.store(tail_.load(std::memory_order_relaxed) + 1, std::memory_order_release);
    room_.Set();
  }

  // Producer: every slot is taken (Claim would give none).
  bool Full() const {
    return head_.load(std::memory_order_relaxed) - tail_.load(std::memory_order_acquire) >= slots_.size();
  }
  // Producer: sleeps until the consumer pops a slot, at most `timeout`; false when it passed.
  bool WaitForRoom(std::chrono::milliseconds timeout) { return room_.WaitFor(timeout); }

  // Wakes the consumer without a slot (for example: the run ends).
  void Wake() { wake_.Set(); }
  void Wait() { wake_.Wait(); }
  // False when `timeout` passed without a wake-up.
  bool WaitFor(std::chrono::milliseconds timeout) { return wake_.WaitFor(timeout); }

 private:
  // slots_[i % size] for producer index head_ and consumer index tail_.
  std::vector<Slot> slots_;
  std::atomic<size_t> capacity_{0};  // slots_.size(), for readers on other threads
  std::atomic<uint64_t> head_{0};  // written by the producer
  std::atomic<uint64_t> tail_{0};  // written by the consumer
  AutoResetEvent wake_;
  AutoResetEvent room_;  // a slot was popped
};
