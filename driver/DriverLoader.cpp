// SPDX-License-Identifier: GPL-3.0-or-later
#include "DriverLoader.h"

#include <dlfcn.h>

namespace {

template <typename Fn>
struct Failing;

template <typename... Args>
struct Failing<uint32_t (*)(Args...)> {
  static uint32_t Call(Args...) { return 0; }
};

}  // namespace

KxDriverApi FailingDriverApi() {
  KxDriverApi api;
#define KX_FAILING(name) api.name = &Failing<decltype(&::name)>::Call;
  KX_DRIVER_FUNCTIONS(KX_FAILING)
#undef KX_FAILING
  return api;
}

DriverLoader::DriverLoader(const std::string& libraryName) : api_(FailingDriverApi()) {
  void* handle = dlopen(libraryName.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (handle == nullptr) {
    const char* why = dlerror();
    error_ = why != nullptr ? why : "cannot load " + libraryName;
    // The loader's words for a name it found nowhere; a library that was found but needs a
    // missing one names that one instead, so it does not count as missing.
    missing_ = error_ == libraryName + ": cannot open shared object file: No such file or directory";
    return;
  }
  KxDriverApi api;
  bool complete = true;
#define KX_BIND(name)                                                     \
  api.name = reinterpret_cast<decltype(&::name)>(dlsym(handle, #name));   \
  if (api.name == nullptr) {                                              \
    complete = false;                                                     \
    if (error_.empty()) error_ = libraryName + ": missing " #name;        \
  }
  KX_DRIVER_FUNCTIONS(KX_BIND)
#undef KX_BIND
  if (!complete) {
    dlclose(handle);
    return;
  }
  handle_ = handle;
  api_ = api;
}

DriverLoader::~DriverLoader() {
  if (handle_ != nullptr) dlclose(handle_);
}

void* DriverLoader::Symbol(const char* name) const { return handle_ != nullptr ? dlsym(handle_, name) : nullptr; }
