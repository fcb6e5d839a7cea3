// SPDX-License-Identifier: GPL-3.0-or-later
// The driver loader's own failures, make run's default path: without a complete library the
// program gets a table whose every call fails and touches nothing.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>
#include <utility>
#include <vector>

#include "DriverLoader.h"

using ::testing::HasSubstr;
using ::testing::IsEmpty;

namespace {

// Calls each of the twenty functions once with every out-parameter holding a marker; returns
// the names of those that returned nonzero or changed anything they were handed.
std::vector<std::string> CallsThatDidSomething(const KxDriverApi& api) {
  constexpr uint32_t kU = 0xDEADBEEFu;
  constexpr int32_t kI = 0x5A5A5A5A;
  uint32_t u1 = kU;
  uint32_t u2 = kU;
  int32_t err = kI;
  int32_t i1 = kI;
  KxEventHandle ev = 4242;
  void* raw = &u1;
  unsigned char info[KX_ADAPTER_INFO_SIZE];
  std::memset(info, 0xA5, sizeof info);
  double volts[4] = {7, 7, 7, 7};
  const uint32_t channels[2] = {0, 1};
  unsigned char rawData[8] = {1, 2, 3, 4, 5, 6, 7, 8};

  std::vector<std::string> did;
  auto check = [&](const char* name, uint32_t result) {
    bool infoKept = true;
    for (unsigned char b : info) infoKept = infoKept && b == 0xA5;
    const bool untouched = u1 == kU && u2 == kU && err == kI && i1 == kI && ev == 4242 &&
                           raw == &u1 && infoKept && volts[0] == 7 && volts[3] == 7;
    if (result != 0 || !untouched) did.emplace_back(name);
  };
  check("KxDriverOpen", api.KxDriverOpen(&u1, &err, &u2));
  check("KxAdapterOpen", api.KxAdapterOpen(0, &err, &u1));
  check("KxGetAdapterInfo", api.KxGetAdapterInfo(0, &err, info));
  check("KxReserveInput", api.KxReserveInput(1, &err, KX_SECTION_AIN, 1));
  check("KxInitInput", api.KxInitInput(1, &err));
  check("KxStopInput", api.KxStopInput(1, &err));
  check("KxEventClose", api.KxEventClose(1, &ev));
  check("KxDisarmEvents", api.KxDisarmEvents(1, &err, KX_SECTION_AIN, KX_EVENT_ALL));
  check("KxResetInput", api.KxResetInput(1, &err));
  check("KxBufferFree", api.KxBufferFree(1, &err, KX_SECTION_AIN, rawData));
  check("KxAdapterClose", api.KxAdapterClose(1, &err));
  check("KxDriverClose", api.KxDriverClose(1, &err));
  check("KxBufferAlloc", api.KxBufferAlloc(1, &err, &raw, 4, 1024, 2, 1, 1));
  check("KxConfigureInput", api.KxConfigureInput(1, &err, 0x65E, 0, 0, 25, 959, 0x34120, 2, channels));
  check("KxEventOpen", api.KxEventOpen(1, &ev));
  check("KxArmEvents", api.KxArmEvents(1, &err, KX_SECTION_AIN, 0x20));
  check("KxStartInput", api.KxStartInput(1, &err));
  check("KxGetEvents", api.KxGetEvents(1, &err, KX_SECTION_AIN, &u1));
  check("KxGetFrame", api.KxGetFrame(1, &err, 1024, &u1, &i1));
  check("KxConvertToVolts", api.KxConvertToVolts(1, 0x65E, rawData, volts, 4));
  return did;
}

struct LoadCase {
  const char* name;
  const char* library;
  bool loaded;
  const char* error;  // a part of Error() that must be there; "" for none
  bool missing = false;
};

class DriverLoading : public ::testing::TestWithParam<LoadCase> {};

TEST_P(DriverLoading, BindsAllTwentyFunctionsOrNone) {
  const LoadCase& c = GetParam();
  const DriverLoader loader(c.library);
  EXPECT_EQ(loader.Loaded(), c.loaded);
  EXPECT_EQ(loader.Missing(), c.missing);
  if (c.loaded) {
    EXPECT_THAT(loader.Error(), IsEmpty());
    return;
  }
  EXPECT_THAT(loader.Error(), HasSubstr(c.error));
  // The program carries on with "no adapter": every call fails and writes nothing.
  EXPECT_THAT(CallsThatDidSomething(loader.Api()), IsEmpty());
}

INSTANTIATE_TEST_SUITE_P(
    Libraries, DriverLoading,
    ::testing::Values(
        // Nothing is installed where the search path looks (no LD_LIBRARY_PATH, no RUNPATH).
        LoadCase{"NoLibraryOnThePath", "libkestrix32.so", false, "libkestrix32.so", true},
        LoadCase{"NoFileAtThePath", "/nonexistent/libkestrix32.so", false,
                 "/nonexistent/libkestrix32.so", true},
        LoadCase{"LibraryMissingOneFunction", KX_INCOMPLETE_LIBRARY, false,
                 "missing KxConvertToVolts"},
        LoadCase{"CompleteLibrary", KX_DEMO_LIBRARY, true, ""}),
    [](const auto& info) { return std::string(info.param.name); });

// A file that is there but is no library is not taken for a missing one: the loader's reason
// names the file and what is wrong with it.
TEST(DriverLoading, AFileThatIsNoLibraryIsUnloadableNotMissing) {
  char dir[] = "/tmp/kx-loader-XXXXXX";
  ASSERT_NE(mkdtemp(dir), nullptr);
  const std::string path = std::string(dir) + "/libkestrix32.so";
  for (const auto& [content, reason] : {std::pair<std::string, std::string>{"", "file too short"},
                                        {std::string(4096, 'x'), "invalid ELF header"}}) {
    SCOPED_TRACE(reason);
    std::ofstream(path, std::ios::binary | std::ios::trunc) << content;
    const DriverLoader loader(path);
    EXPECT_FALSE(loader.Loaded());
    EXPECT_FALSE(loader.Missing());
    EXPECT_THAT(loader.Error(), HasSubstr(path));
    EXPECT_THAT(loader.Error(), HasSubstr(reason));
    EXPECT_THAT(CallsThatDidSomething(loader.Api()), IsEmpty());
  }
  std::remove(path.c_str());
  rmdir(dir);
}

}  // namespace
