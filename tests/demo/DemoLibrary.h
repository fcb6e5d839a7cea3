// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once
// The real demo board library, loaded by its path in the build tree through the program's own
// loader (so the dlopen/dlsym path is the one under test), plus its test-only usage report.
#include <dlfcn.h>

#include <string>

#include "DriverLoader.h"
#include "KxDemoUsage.h"

class DemoLibrary {
 public:
  DemoLibrary() : loader_(KX_DEMO_LIBRARY) {
    // A second reference to the library the loader holds, only to find the usage report.
    handle_ = dlopen(KX_DEMO_LIBRARY, RTLD_NOW | RTLD_NOLOAD);
    if (handle_ != nullptr) {
      usage_ = reinterpret_cast<decltype(&KxDemoGetUsage)>(dlsym(handle_, "KxDemoGetUsage"));
    }
  }
  ~DemoLibrary() {
    if (handle_ != nullptr) dlclose(handle_);
  }
  DemoLibrary(const DemoLibrary&) = delete;
  DemoLibrary& operator=(const DemoLibrary&) = delete;

  bool Loaded() const { return loader_.Loaded() && usage_ != nullptr; }
  std::string Error() const { return loader_.Error(); }
  const KxDriverApi& Api() const { return loader_.Api(); }

  // What the library holds, as one line that a failing test shows whole.
  std::string Holding() const {
    KxDemoUsage u{};
    if (usage_ == nullptr || usage_(&u) == 0) return "no usage report";
    return "drivers " + std::to_string(u.Drivers) + ", adapters " + std::to_string(u.Adapters) +
           ", clock threads " + std::to_string(u.ClockThreads) + ", event handles " +
           std::to_string(u.EventHandles) + ", raw buffers " + std::to_string(u.RawBuffers);
  }
  static constexpr const char* kNothing =
      "drivers 0, adapters 0, clock threads 0, event handles 0, raw buffers 0";

 private:
  DriverLoader loader_;
  void* handle_ = nullptr;
  decltype(&KxDemoGetUsage) usage_ = nullptr;
};
