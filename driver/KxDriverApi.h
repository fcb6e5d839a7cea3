// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once
// The driver library's functions as one table: filled by the run-time loader from
// libkestrix32.so, or by a test with fakes. Every caller goes through a table, never
// through the library's symbols directly.
#include "kestrix32.h"

#define KX_DRIVER_FUNCTIONS(X) \
  X(KxDriverOpen)              \
  X(KxAdapterOpen)             \
  X(KxGetAdapterInfo)          \
  X(KxReserveInput)            \
  X(KxInitInput)               \
  X(KxStopInput)               \
  X(KxEventClose)              \
  X(KxDisarmEvents)            \
  X(KxResetInput)              \
  X(KxBufferFree)              \
  X(KxAdapterClose)            \
  X(KxDriverClose)             \
  X(KxBufferAlloc)             \
  X(KxConfigureInput)          \
  X(KxEventOpen)               \
  X(KxArmEvents)               \
  X(KxStartInput)              \
  X(KxGetEvents)               \
  X(KxGetFrame)                \
  X(KxConvertToVolts)

struct KxDriverApi {
#define KX_DECLARE_MEMBER(name) decltype(&::name) name = nullptr;
  KX_DRIVER_FUNCTIONS(KX_DECLARE_MEMBER)
#undef KX_DECLARE_MEMBER
};

// A table whose every function fails (returns 0, touches nothing): what the program uses
// when no driver library can be loaded.
KxDriverApi FailingDriverApi();
