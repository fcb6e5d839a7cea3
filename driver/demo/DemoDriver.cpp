// SPDX-License-Identifier: GPL-3.0-or-later
// The demo board's driver library: the twenty functions of kestrix32.h over one demo adapter.
// This file keeps the handles (which driver and adapter handles are open) and turns each
// call into a result and an error code; Adapter holds everything else.
//
// Threads: one mutex guards every handle and adapter. A clock thread is joined only after
// the mutex is released (it may be waiting for it), and an adapter is destroyed only after
// that join.

// The exported names keep default visibility; everything else in the library is hidden.
#pragma GCC visibility push(default)
#include "KxDemoUsage.h"
#include "kestrix32.h"
#pragma GCC visibility pop

#include <algorithm>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <new>
#include <thread>
#include <vector>

#include "Adapter.h"

namespace kxdemo {
// Made before the registry, so it is destroyed after the registry has joined every clock
// thread that reads it.
const FaultPlan g_faultPlan = FaultPlan::FromEnvironment();
}  // namespace kxdemo

namespace {

using kxdemo::Adapter;

constexpr uint32_t kAdapterCount = 1;
constexpr uint32_t kAdapterRateHz = 1250000;
constexpr uint32_t kInputs = 16;

struct Registry {
  std::mutex mutex;
  uint32_t nextHandle = 1;
  std::vector<uint32_t> drivers;  // open driver handles, in opening order
  std::map<uint32_t, std::unique_ptr<Adapter>> adapters;

  // Handles are never reused, so a stale handle cannot reach a newer adapter or driver.
  uint32_t NewHandle() {
    if (nextHandle == 0) nextHandle = 1;
    return nextHandle++;
  }

  Adapter* FindAdapter(uint32_t handle) {
    auto it = adapters.find(handle);
    return it == adapters.end() ? nullptr : it->second.get();
  }

  // Stops the adapters' clocks, joins them with the mutex released, then frees the adapters
  // (event handle, buffers). The adapters are no longer in the registry.
  static void Release(std::unique_lock<std::mutex>& lock,
                      std::vector<std::unique_ptr<Adapter>> closing) {
    std::vector<std::thread> clocks;
    for (auto& adapter : closing) clocks.push_back(adapter->DetachClock());
    lock.unlock();
    for (std::thread& clock : clocks) kxdemo::JoinClock(clock);
    closing.clear();
  }

  // Unloading the library (or the process ending) with handles still open: no clock thread
  // may outlive the code it runs.
  ~Registry() {
    std::unique_lock lock(mutex);
    std::vector<std::unique_ptr<Adapter>> closing;
    for (auto& [handle, adapter] : adapters) closing.push_back(std::move(adapter));
    adapters.clear();
    drivers.clear();
    Release(lock, std::move(closing));
  }
};

Registry g_registry;

// Runs the body of the call `function` and reports its code through LastError, unless
// KXDEMO_FAULT makes this call fail. Nothing may escape into a C caller, so an exception
// becomes an error code.
template <typename Body>
uint32_t Report(const char* function, int32_t* LastError, Body&& body) {
  const bool injected = kxdemo::g_faultPlan.CallFails(function);
  if (LastError == nullptr) return 0;
  int32_t code = KX_ERR_SYSTEM;
  try {
    code = injected ? KX_ERR_INJECTED : body();
  } catch (const std::bad_alloc&) {
    code = KX_ERR_NO_MEMORY;
  } catch (...) {
    code = KX_ERR_SYSTEM;
  }
  *LastError = code;
  return code == KX_OK ? 1u : 0u;
}

// For the calls without LastError.
template <typename Body>
uint32_t Succeeded(const char* function, Body&& body) {
  int32_t unused = 0;
  return Report(function, &unused, std::forward<Body>(body));
}

// Runs `body` on the adapter behind `hAdapter`, with the mutex held.
template <typename Body>
int32_t OnAdapter(uint32_t hAdapter, Body&& body) {
  std::lock_guard lock(g_registry.mutex);
  Adapter* adapter = g_registry.FindAdapter(hAdapter);
  if (adapter == nullptr) return KX_ERR_BAD_HANDLE;
  if (adapter->Removed()) return KX_ERR_DEVICE_REMOVED;
  return body(*adapter);
}

}  // namespace

extern "C" {

uint32_t KxDriverOpen(uint32_t* hDriver, int32_t* LastError, uint32_t* AdapterCount) {
  return Report(__func__, LastError, [&] {
    if (hDriver == nullptr || AdapterCount == nullptr) return KX_ERR_NULL_POINTER;
    std::lock_guard lock(g_registry.mutex);
    if (kxdemo::g_adapterUnplugged) {
      *AdapterCount = 0;
      return KX_ERR_NO_ADAPTER;
    }
    const uint32_t handle = g_registry.NewHandle();
    g_registry.drivers.push_back(handle);
    *hDriver = handle;
    *AdapterCount = kAdapterCount;
    return KX_OK;
  });
}

uint32_t KxDriverClose(uint32_t hDriver, int32_t* LastError) {
  return Report(__func__, LastError, [&] {
    std::unique_lock lock(g_registry.mutex);
    auto& drivers = g_registry.drivers;
    auto it = std::find(drivers.begin(), drivers.end(), hDriver);
    if (it == drivers.end()) return KX_ERR_BAD_HANDLE;
    drivers.erase(it);
    std::vector<std::unique_ptr<Adapter>> closing;
    auto& adapters = g_registry.adapters;
    for (auto a = adapters.begin(); a != adapters.end();) {
      if (a->second->Owner() == hDriver) {
        closing.push_back(std::move(a->second));
        a = adapters.erase(a);
      } else {
        ++a;
      }
    }
    Registry::Release(lock, std::move(closing));
    return KX_OK;
  });
}

uint32_t KxAdapterOpen(uint32_t AdapterIndex, int32_t* LastError, uint32_t* hAdapter) {
  return Report(__func__, LastError, [&] {
    if (hAdapter == nullptr) return KX_ERR_NULL_POINTER;
    std::lock_guard lock(g_registry.mutex);
    if (g_registry.drivers.empty()) return KX_ERR_BAD_STATE;
    if (AdapterIndex >= kAdapterCount || kxdemo::g_adapterUnplugged) return KX_ERR_NO_ADAPTER;
    // The one adapter is open when any adapter handle is.
    if (!g_registry.adapters.empty()) return KX_ERR_BUSY;
    const uint32_t handle = g_registry.NewHandle();
    g_registry.adapters.emplace(
        handle, std::make_unique<Adapter>(g_registry.mutex, g_registry.drivers.back()));
    *hAdapter = handle;
    return KX_OK;
  });
}

uint32_t KxAdapterClose(uint32_t hAdapter, int32_t* LastError) {
  return Report(__func__, LastError, [&] {
    std::unique_lock lock(g_registry.mutex);
    auto it = g_registry.adapters.find(hAdapter);
    if (it == g_registry.adapters.end()) return KX_ERR_BAD_HANDLE;
    if (it->second->Removed()) return KX_ERR_DEVICE_REMOVED;
    std::vector<std::unique_ptr<Adapter>> closing;
    closing.push_back(std::move(it->second));
    g_registry.adapters.erase(it);
    Registry::Release(lock, std::move(closing));
    return KX_OK;
  });
}

uint32_t KxGetAdapterInfo(uint32_t AdapterIndex, int32_t* LastError, void* AdapterInfo) {
  return Report(__func__, LastError, [&] {
    if (AdapterInfo == nullptr) return KX_ERR_NULL_POINTER;
    std::lock_guard lock(g_registry.mutex);
    if (g_registry.drivers.empty()) return KX_ERR_BAD_STATE;
    if (AdapterIndex >= kAdapterCount || kxdemo::g_adapterUnplugged) return KX_ERR_NO_ADAPTER;
    auto* record = static_cast<unsigned char*>(AdapterInfo);
    std::memset(record, 0, KX_ADAPTER_INFO_SIZE);
    const auto put = [record](size_t offset, uint32_t value) {
      std::memcpy(record + offset, &value, sizeof value);
    };
    put(KX_ADAPTER_INFO_SIZE_OFFSET, KX_ADAPTER_INFO_SIZE);
    put(KX_ADAPTER_INFO_INPUTS_OFFSET, kInputs);
    put(KX_ADAPTER_INFO_CLOCK_OFFSET, KX_BASE_CLOCK_HZ);
    // Each library that links this file names its board; the record's zeros end the name.
    const char* model = kxdemo::ModelName();
    std::memcpy(record + KX_ADAPTER_INFO_MODEL_OFFSET, model, std::min<size_t>(std::strlen(model), 31));
    put(KX_ADAPTER_INFO_RATE_OFFSET, kAdapterRateHz);
    return KX_OK;
  });
}

uint32_t KxReserveInput(uint32_t hAdapter, int32_t* LastError, uint32_t Section, uint32_t Reserve) {
  return Report(__func__, LastError, [&] {
    return OnAdapter(hAdapter, [&](Adapter& a) { return a.Reserve(Section, Reserve); });
  });
}

uint32_t KxInitInput(uint32_t hAdapter, int32_t* LastError) {
  return Report(__func__, LastError,
                [&] { return OnAdapter(hAdapter, [](Adapter& a) { return a.Init(); }); });
}

uint32_t KxBufferAlloc(uint32_t hAdapter, int32_t* LastError, void** RawBuffer, int32_t FrameCount,
                       int32_t ScansPerFrame, int32_t ChannelCount, uint32_t Section,
                       uint32_t BufferKind) {
  return Report(__func__, LastError, [&] {
    if (RawBuffer == nullptr) return KX_ERR_NULL_POINTER;
    return OnAdapter(hAdapter, [&](Adapter& a) {
      return a.BufferAlloc(*RawBuffer, FrameCount, ScansPerFrame, ChannelCount, Section,
                           BufferKind);
    });
  });
}

uint32_t KxBufferFree(uint32_t hAdapter, int32_t* LastError, uint32_t Section, void* RawBuffer) {
  return Report(__func__, LastError, [&] {
    if (RawBuffer == nullptr) return KX_ERR_NULL_POINTER;
    return OnAdapter(hAdapter, [&](Adapter& a) { return a.BufferFree(Section, RawBuffer); });
  });
}

uint32_t KxConfigureInput(uint32_t hAdapter, int32_t* LastError, uint32_t ConfigWord,
                          uint32_t Reserved1, uint32_t Reserved2, int32_t AdapterDivider,
                          int32_t ScanDivider, uint32_t EventMask, int32_t ChannelCount,
                          const uint32_t* ChannelList) {
  return Report(__func__, LastError, [&] {
    if (ChannelList == nullptr) return KX_ERR_NULL_POINTER;
    return OnAdapter(hAdapter, [&](Adapter& a) {
      return a.Configure(ConfigWord, Reserved1, Reserved2, AdapterDivider, ScanDivider, EventMask,
                         ChannelCount, ChannelList);
    });
  });
}

uint32_t KxEventOpen(uint32_t hAdapter, KxEventHandle* hDriverEvent) {
  return Succeeded(__func__, [&] {
    if (hDriverEvent == nullptr) return KX_ERR_NULL_POINTER;
    return OnAdapter(hAdapter, [&](Adapter& a) { return a.EventOpen(*hDriverEvent); });
  });
}

uint32_t KxEventClose(uint32_t hAdapter, KxEventHandle* hDriverEvent) {
  return Succeeded(__func__, [&] {
    if (hDriverEvent == nullptr) return KX_ERR_NULL_POINTER;
    return OnAdapter(hAdapter, [&](Adapter& a) { return a.EventClose(*hDriverEvent); });
  });
}

uint32_t KxArmEvents(uint32_t hAdapter, int32_t* LastError, uint32_t Section, uint32_t Bits) {
  return Report(__func__, LastError, [&] {
    return OnAdapter(hAdapter, [&](Adapter& a) { return a.Arm(Section, Bits); });
  });
}

uint32_t KxDisarmEvents(uint32_t hAdapter, int32_t* LastError, uint32_t Section, uint32_t Mask) {
  return Report(__func__, LastError, [&] {
    return OnAdapter(hAdapter, [&](Adapter& a) { return a.Disarm(Section, Mask); });
  });
}

uint32_t KxGetEvents(uint32_t hAdapter, int32_t* LastError, uint32_t Section, uint32_t* Events) {
  return Report(__func__, LastError, [&] {
    if (Events == nullptr) return KX_ERR_NULL_POINTER;
    return OnAdapter(hAdapter, [&](Adapter& a) { return a.GetEvents(Section, *Events); });
  });
}

uint32_t KxStartInput(uint32_t hAdapter, int32_t* LastError) {
  return Report(__func__, LastError,
                [&] { return OnAdapter(hAdapter, [](Adapter& a) { return a.Start(); }); });
}

uint32_t KxStopInput(uint32_t hAdapter, int32_t* LastError) {
  return Report(__func__, LastError, [&] {
    std::unique_lock lock(g_registry.mutex);
    Adapter* adapter = g_registry.FindAdapter(hAdapter);
    if (adapter == nullptr) return KX_ERR_BAD_HANDLE;
    if (adapter->Removed()) return KX_ERR_DEVICE_REMOVED;
    std::thread clock;
    const int32_t code = adapter->StopClock(clock);
    lock.unlock();
    kxdemo::JoinClock(clock);
    return code;
  });
}

uint32_t KxResetInput(uint32_t hAdapter, int32_t* LastError) {
  return Report(__func__, LastError,
                [&] { return OnAdapter(hAdapter, [](Adapter& a) { return a.Reset(); }); });
}

uint32_t KxGetFrame(uint32_t hAdapter, int32_t* LastError, int32_t MaxScans, uint32_t* FrameInfo,
                    int32_t* ScanCount) {
  return Report(__func__, LastError, [&] {
    if (FrameInfo == nullptr || ScanCount == nullptr) return KX_ERR_NULL_POINTER;
    return OnAdapter(hAdapter,
                     [&](Adapter& a) { return a.GetFrame(MaxScans, *FrameInfo, *ScanCount); });
  });
}

uint32_t KxConvertToVolts(uint32_t hAdapter, uint32_t ConfigWord, const void* RawBuffer,
                          double* Volts, int32_t ValueCount) {
  return Succeeded(__func__, [&] {
    if (RawBuffer == nullptr || Volts == nullptr) return KX_ERR_NULL_POINTER;
    return OnAdapter(
        hAdapter, [&](Adapter& a) { return a.Convert(ConfigWord, RawBuffer, Volts, ValueCount); });
  });
}

uint32_t KxDemoGetUsage(KxDemoUsage* Usage) {
  if (Usage == nullptr) return 0;
  std::lock_guard lock(g_registry.mutex);
  KxDemoUsage usage{};
  usage.Drivers = static_cast<uint32_t>(g_registry.drivers.size());
  usage.Adapters = static_cast<uint32_t>(g_registry.adapters.size());
  usage.ClockThreads = kxdemo::g_liveClockThreads.load();
  for (const auto& [handle, adapter] : g_registry.adapters) {
    if (adapter->HasEventHandle()) ++usage.EventHandles;
    if (adapter->HasBuffer()) ++usage.RawBuffers;
  }
  *Usage = usage;
  return 1;
}

}  // extern "C"
