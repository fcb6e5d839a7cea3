// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once
#include <string>

#include "KxDriverApi.h"

// Binds the driver's functions at run time. The library stays loaded for the life of the
// object; the table is valid only while it lives.
class DriverLoader {
 public:
  // Looks `libraryName` up through the standard library search path; a name holding a slash
  // is a path, loaded from there alone (dlopen's rule). When the library or any one of its
  // functions is missing, Api() is FailingDriverApi() and Loaded() is false.
  explicit DriverLoader(const std::string& libraryName = "libkestrix32.so");
  ~DriverLoader();
  DriverLoader(const DriverLoader&) = delete;
  DriverLoader& operator=(const DriverLoader&) = delete;

  const KxDriverApi& Api() const { return api_; }
  // A function of the library beyond the driver's twenty (the replay library's), or null.
  void* Symbol(const char* name) const;
  bool Loaded() const { return handle_ != nullptr; }
  // Why loading failed (dlerror's text); empty when loaded.
  const std::string& Error() const { return error_; }
  // No file of that name was found: the usual machine without a board. False when a file was
  // found but could not be loaded (not a library, the wrong machine, a function missing...).
  bool Missing() const { return missing_; }

 private:
  void* handle_ = nullptr;
  KxDriverApi api_;
  std::string error_;
  bool missing_ = false;
};
