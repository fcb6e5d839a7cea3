// SPDX-License-Identifier: GPL-3.0-or-later
// The demo board library's contract, exercised through the real library and the program's
// loader: the program's call sequence, each misuse refused with its code, frames paced by the
// clock, overrun, the event rules, frame contents and conversion.
#include <gtest/gtest.h>
#include <poll.h>

#include <chrono>
#include <cstring>
#include <functional>
#include <ostream>
#include <vector>

#include "DemoLibrary.h"
#include "InputRange.h"
#include "SignalFrames.h"
#include "TestSignals.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// The program's settings.
constexpr uint32_t kConfigWord = 0x65E;
// A conversion takes one tick more than the divider, here 26. ConverterFasterThanItCan expects the
// next smaller value, 24, to be refused with KX_ERR_RATE, so this setting sits right at the limit.
constexpr int32_t kAdapterDivider = 25;
// One scan takes 960 ticks, or 34375 scans/s at 33 MHz. The 8 conversions of a scan need 8 x 26 =
// 208 ticks and so fit well inside it.
constexpr int32_t kScanDivider = 959;
// The same mask goes to KxConfigureInput and to KxArmEvents. A bit outside the configured mask
// cannot be armed later, as ArmBitOutsideTheMask checks with 0x1.
constexpr uint32_t kEventMask = 0x34120;
constexpr int32_t kChannels = 8;
// Slots in the driver's ring. Four frames of 29.79 ms give a reader about 119 ms of slack before
// frames that nobody took make the run overrun.
constexpr int32_t kFrames = 4;
constexpr int32_t kScans = 1024;
// Any of these bits means that no more frames will come, so FrameLoop fails as soon as one is
// reported instead of waiting for its deadline.
constexpr uint32_t kEndingBits = KX_EVENT_OVERRUN | KX_EVENT_HALTED | KX_EVENT_FAULT;
// 1024 scans of 960 ticks of the 33 MHz clock: 29.79 ms.
constexpr double kFramePeriodS = kScans * (kScanDivider + 1) / 33e6;
// So slow (1.97 scans/s) that no frame comes while a test runs.
constexpr int32_t kStillScanDivider = KX_SCAN_DIVIDER_MAX;

// The order matters: BringUp compares stages with >= and runs every step up to the one asked for.
// A new stage belongs at the place of its call in the sequence.
enum class Stage {
  None,
  DriverOpen,
  AdapterOpen,
  Reserved,
  Prepared,
  Allocated,
  Configured,
  Running,
  Stopped
};

// What a test may vary about the set-up. The length of channels also decides the channel count
// given to both the buffer and the configuration, which must agree or the driver answers
// KX_ERR_SIZE.
struct Settings {
  int32_t frames = kFrames;
  int32_t scanDivider = kScanDivider;
  uint32_t configWord = kConfigWord;
  std::vector<uint32_t> channels{0, 1, 2, 3, 4, 5, 6, 7};
};

// Polls without consuming anything: the handle stays readable until KxGetEvents resets it. A
// time-out and a failed poll both give false, and a timeout of 0 ms asks for the state at this
// moment.
bool Readable(KxEventHandle fd, std::chrono::milliseconds timeout) {
  pollfd pfd{fd, POLLIN, 0};
  return poll(&pfd, 1, static_cast<int>(timeout.count())) == 1 && (pfd.revents & POLLIN) != 0;
}

// The fixture's fields are the state that the helpers share: BringUp fills the handles, raw and
// event, and FrameLoop and the tests use them from there. The fields are public because the misuse
// cases are plain functions that receive the fixture by reference.
class DemoBoard : public ::testing::Test {
 public:
  void SetUp() override { ASSERT_TRUE(lib.Loaded()) << lib.Error(); }

  // GoogleTest calls this even when SetUp or the test body failed fatally. hDriver is still 0 if
  // the library did not load, so no call is made into it then. The result of the close goes
  // unchecked because some misuse cases have closed the driver already.
  void TearDown() override {
    // Closing the driver releases whatever a test left open; afterwards nothing is held.
    if (hDriver != 0) Api().KxDriverClose(hDriver, &err);
    EXPECT_EQ(lib.Holding(), DemoLibrary::kNothing);
  }

  const KxDriverApi& Api() const { return lib.Api(); }

  // Brings the board up to `stage` as the program does, every step succeeding. From
  // Configured on, the event handle is open and the settings' event mask armed.
  void BringUp(Stage stage, const Settings& s = {}) {
    // Kept because FrameLoop needs the channel count and the configuration word later, when it
    // converts what it took.
    settings = s;
    const KxDriverApi& api = Api();
    // The steps are cumulative: Stage::Prepared, for example, runs the driver, adapter, reserve
    // and init calls and stops there. A failed ASSERT leaves only this function, so callers wrap
    // BringUp in ASSERT_NO_FATAL_FAILURE to stop the test as well.
    if (stage >= Stage::DriverOpen) {
      ASSERT_NE(api.KxDriverOpen(&hDriver, &err, &adapterCount), 0u) << err;
    }
    if (stage >= Stage::AdapterOpen) ASSERT_NE(api.KxAdapterOpen(0, &err, &hAdapter), 0u) << err;
    if (stage >= Stage::Reserved) ASSERT_NE(api.KxReserveInput(hAdapter, &err, 1, 1), 0u) << err;
    if (stage >= Stage::Prepared) ASSERT_NE(api.KxInitInput(hAdapter, &err), 0u) << err;
    const auto channelCount = static_cast<int32_t>(s.channels.size());
    if (stage >= Stage::Allocated) {
      // The driver sets raw to its own buffer of frames x scans x channels 16-bit codes, by
      // default 4 x 1024 x 8 = 32768. It is given back by KxBufferFree or by closing the adapter
      // or driver, not by the test.
      ASSERT_NE(api.KxBufferAlloc(hAdapter, &err, &raw, s.frames, kScans, channelCount, 1, 1), 0u)
          << err;
    }
    if (stage >= Stage::Configured) {
      ASSERT_NE(api.KxConfigureInput(hAdapter, &err, s.configWord, 0, 0, kAdapterDivider,
                                     s.scanDivider, kEventMask, channelCount, s.channels.data()),
                0u)
          << err;
      // The handle is opened and the mask armed before the start, so the first frame due already
      // wakes a waiting test. Neither can move above the configuration as a pair, since arming
      // before it is refused with KX_ERR_BAD_STATE.
      ASSERT_NE(api.KxEventOpen(hAdapter, &event), 0u);
      ASSERT_NE(api.KxArmEvents(hAdapter, &err, 1, kEventMask), 0u) << err;
    }
    if (stage >= Stage::Running) ASSERT_NE(api.KxStartInput(hAdapter, &err), 0u) << err;
    if (stage >= Stage::Stopped) ASSERT_NE(api.KxStopInput(hAdapter, &err), 0u) << err;
  }

  // Handles wake-ups as the program's frame loop does (poll, KxGetEvents, KxGetFrame,
  // KxConvertToVolts, KxArmEvents with exactly the reported bits) until `enough` holds, an
  // ending bit comes or `timeout` passes. `onFrame` sees each frame's number and volts.
  void FrameLoop(const std::function<bool()>& enough, Clock::duration timeout,
                 const std::function<void(uint32_t, const std::vector<double>&)>& onFrame = {}) {
    const KxDriverApi& api = Api();
    const auto channelCount = static_cast<int32_t>(settings.channels.size());
    // Room for one frame, 1024 x 8 = 8192 values by default. It is reused for the next frame, so
    // an onFrame that wants to keep the volts has to copy them.
    std::vector<double> volts(static_cast<size_t>(kScans * channelCount));
    const Clock::time_point deadline = Clock::now() + timeout;
    while (!enough()) {
      // Running out of time is a fatal failure, not a quiet return, and it leaves only FrameLoop.
      // Callers therefore wrap the call in ASSERT_NO_FATAL_FAILURE.
      ASSERT_LT(Clock::now(), deadline) << "frames stopped coming; " << taken.size() << " taken";
      // The wait is cut into pieces of at most a second so that enough and the deadline are looked
      // at again even when nothing is signalled. The loop can thus outlast its timeout by about a
      // second.
      if (!Readable(event, 1000ms)) continue;
      uint32_t events = 0;
      ASSERT_NE(api.KxGetEvents(hAdapter, &err, 1, &events), 0u) << err;
      ASSERT_EQ(events & kEndingBits, 0u) << "the run ended with events " << events;
      if ((events & KX_EVENT_FRAME_READY) == 0) continue;
      uint32_t frameInfo = 0;
      int32_t scanCount = 0;
      ASSERT_NE(api.KxGetFrame(hAdapter, &err, kScans, &frameInfo, &scanCount), 0u) << err;
      ASSERT_EQ(scanCount, kScans);
      // The codes are read from the start of raw whatever the frame's number, so a frame is
      // converted before the next KxGetFrame.
      ASSERT_NE(api.KxConvertToVolts(hAdapter, settings.configWord, raw, volts.data(),
                                     scanCount * channelCount),
                0u);
      // Arming comes after the frame is taken. Armed earlier, the bit would fire for the frame
      // still in the ring, and the next wake-up could find none left. If further frames are
      // waiting, arming fires at once, so one frame per wake-up is enough to catch up.
      ASSERT_NE(api.KxArmEvents(hAdapter, &err, 1, events), 0u) << err;
      taken.push_back(frameInfo);
      if (onFrame) onFrame(frameInfo, volts);
    }
  }

  // Reads events until one of `bits` has fired; what fired meanwhile, or 0 on a time-out.
  uint32_t WaitForEvents(uint32_t bits, Clock::duration timeout) {
    // Collects bits over several wake-ups, because nothing is armed again here and a bit is thus
    // reported once. Waiting for an overrun, the first pass usually brings KX_EVENT_FRAME_READY
    // and a later one KX_EVENT_OVERRUN; the result then holds both.
    uint32_t seen = 0;
    const Clock::time_point deadline = Clock::now() + timeout;
    while ((seen & bits) == 0 && Clock::now() < deadline) {
      if (!Readable(event, 100ms)) continue;
      uint32_t events = 0;
      if (Api().KxGetEvents(hAdapter, &err, 1, &events) == 0) return 0;
      seen |= events;
    }
    // Bits that fired without any of the wanted ones are dropped, so a nonzero result means that
    // the wait succeeded.
    return (seen & bits) != 0 ? seen : 0;
  }

  // Declared before the handles and pointers below, which mean something only while this library
  // is loaded.
  DemoLibrary lib;
  Settings settings;
  // Receives the code of the latest call that takes a LastError; the assertions print it when such
  // a call fails.
  int32_t err = 0;
  // 0 stands for no open driver. A test that closes the driver itself sets it back to 0, which
  // keeps TearDown from closing it a second time.
  uint32_t hDriver = 0;
  uint32_t adapterCount = 0;
  uint32_t hAdapter = 0;
  void* raw = nullptr;
  KxEventHandle event = KX_NO_EVENT;
  std::vector<uint32_t> taken;  // frame numbers, in the order FrameLoop took them
};

// The calls are written out here instead of going through BringUp, so that what each one returns
// and writes can be checked along the way.
TEST_F(DemoBoard, RunsTheProgramsCallSequenceAndReleasesEverything) {
  const KxDriverApi& api = Api();
  // Set-up, as Run does it.
  ASSERT_NE(api.KxDriverOpen(&hDriver, &err, &adapterCount), 0u) << err;
  EXPECT_EQ(adapterCount, 1u);
  ASSERT_NE(api.KxAdapterOpen(0, &err, &hAdapter), 0u) << err;
  alignas(8) unsigned char info[KX_ADAPTER_INFO_SIZE];
  // The record is filled with a nonzero pattern first, so that bytes the driver leaves alone show
  // up. The check that the last byte is 0 would prove nothing on a cleared array.
  std::memset(info, 0xA5, sizeof info);
  ASSERT_NE(api.KxGetAdapterInfo(0, &err, info), 0u) << err;
  uint32_t rate = 0;
  // The record is plain bytes with fields at fixed offsets, so the rate is copied out instead of
  // being read through a cast pointer.
  std::memcpy(&rate, info + KX_ADAPTER_INFO_RATE_OFFSET, sizeof rate);
  EXPECT_EQ(rate, 1250000u);
  EXPECT_STREQ(reinterpret_cast<const char*>(info + KX_ADAPTER_INFO_MODEL_OFFSET), "Demo board");
  EXPECT_EQ(info[KX_ADAPTER_INFO_SIZE - 1], 0) << "the whole record is filled";
  ASSERT_NE(api.KxReserveInput(hAdapter, &err, 1, 1), 0u) << err;
  ASSERT_NE(api.KxInitInput(hAdapter, &err), 0u) << err;

  // The frame loop's set-up, its first frames, then the tear-down in Stop's order.
  event = 12345;  // the program clears the field first; the driver must overwrite it
  ASSERT_NE(api.KxBufferAlloc(hAdapter, &err, &raw, kFrames, kScans, kChannels, 1, 1), 0u) << err;
  ASSERT_NE(raw, nullptr);
  ASSERT_NE(api.KxConfigureInput(hAdapter, &err, kConfigWord, 0, 0, kAdapterDivider, kScanDivider,
                                 kEventMask, kChannels, settings.channels.data()),
            0u)
      << err;
  ASSERT_NE(api.KxEventOpen(hAdapter, &event), 0u);
  ASSERT_NE(event, 12345);
  ASSERT_NE(api.KxArmEvents(hAdapter, &err, 1, kEventMask), 0u) << err;
  ASSERT_NE(api.KxStartInput(hAdapter, &err), 0u) << err;
  // Ten frames take about 0.3 s. They are more than the four slots of the ring, so the numbering
  // is also checked across slots that are used again.
  ASSERT_NO_FATAL_FAILURE(FrameLoop([&] { return taken.size() >= 10; }, 10s));
  EXPECT_EQ(taken, (std::vector<uint32_t>{0, 1, 2, 3, 4, 5, 6, 7, 8, 9}));

  // The tear-down uses EXPECT, so a step that fails does not keep the later ones from running. The
  // stop has to come first: resetting, freeing the buffer and releasing the input are all refused
  // while the board runs.
  EXPECT_NE(api.KxStopInput(hAdapter, &err), 0u) << err;
  EXPECT_NE(api.KxEventClose(hAdapter, &event), 0u);
  EXPECT_EQ(event, KX_NO_EVENT);
  EXPECT_NE(api.KxDisarmEvents(hAdapter, &err, 1, KX_EVENT_ALL), 0u) << err;
  EXPECT_NE(api.KxResetInput(hAdapter, &err), 0u) << err;
  EXPECT_NE(api.KxBufferFree(hAdapter, &err, 1, raw), 0u) << err;
  EXPECT_NE(api.KxReserveInput(hAdapter, &err, 1, 0), 0u) << err;
  EXPECT_NE(api.KxAdapterClose(hAdapter, &err), 0u) << err;
  EXPECT_NE(api.KxDriverClose(hDriver, &err), 0u) << err;
  // Successful calls report KX_OK too, so no code from an earlier call lingers in err.
  EXPECT_EQ(err, KX_OK);
  hDriver = 0;
  EXPECT_EQ(lib.Holding(), DemoLibrary::kNothing);
}

TEST_F(DemoBoard, FramesFollowTheClock) {
  // Stops short of Running so that the start time can be taken directly before the clock starts.
  ASSERT_NO_FATAL_FAILURE(BringUp(Stage::Configured));
  const Clock::time_point start = Clock::now();
  ASSERT_NE(Api().KxStartInput(hAdapter, &err), 0u) << err;
  ASSERT_NO_FATAL_FAILURE(FrameLoop([&] { return Clock::now() - start >= 3s; }, 6s));
  const std::chrono::duration<double> elapsed = Clock::now() - start;
  // Frames that are ready but not taken yet count as well.
  uint32_t frameInfo = 0;
  int32_t scanCount = 0;
  // The loop above ends by time, so a frame may still sit in the ring. Draining ends with the
  // refusal for an empty ring, which the check of err below tells apart from other failures.
  while (Api().KxGetFrame(hAdapter, &err, kScans, &frameInfo, &scanCount) != 0) {
    taken.push_back(frameInfo);
  }
  EXPECT_EQ(err, KX_ERR_NO_FRAME);

  // Three seconds hold 3 / 0.02979 = 100.7 frame periods, so about 99 to 102 frames pass. The
  // margin of 2 covers the unfinished frame at the end and the delay between reading the clock and
  // draining the ring.
  EXPECT_NEAR(static_cast<double>(taken.size()), elapsed.count() / kFramePeriodS, 2.0);
  for (size_t i = 0; i < taken.size(); ++i)
    ASSERT_EQ(taken[i], i) << "frames are numbered without gaps";
}

TEST_F(DemoBoard, OverrunHaltsTheClockWhenNobodyReads) {
  Settings s;
  // With two slots the overrun is due at the third frame, about 89 ms after the start.
  s.frames = 2;
  ASSERT_NO_FATAL_FAILURE(BringUp(Stage::Running, s));
  // Nobody takes frames: the two slots fill, and the third frame due overruns.
  EXPECT_NE(WaitForEvents(KX_EVENT_OVERRUN, 5s), 0u);

  // The frames in the ring stay, oldest first; the clock adds no more.
  uint32_t frameInfo = 99;
  // Both outputs start with values that differ from what is expected, so reading 0 for the first
  // frame shows that the driver wrote it.
  int32_t scanCount = 0;
  ASSERT_NE(Api().KxGetFrame(hAdapter, &err, kScans, &frameInfo, &scanCount), 0u) << err;
  EXPECT_EQ(frameInfo, 0u);
  ASSERT_NE(Api().KxGetFrame(hAdapter, &err, kScans, &frameInfo, &scanCount), 0u) << err;
  EXPECT_EQ(frameInfo, 1u);
  EXPECT_EQ(Api().KxGetFrame(hAdapter, &err, kScans, &frameInfo, &scanCount), 0u);
  EXPECT_EQ(err, KX_ERR_NO_FRAME);
  // Frame-ready fires at once if a frame is waiting, so a silent handle shows both that the ring
  // is empty and that the clock adds nothing. The 150 ms are about five frame periods.
  ASSERT_NE(Api().KxArmEvents(hAdapter, &err, 1, KX_EVENT_FRAME_READY), 0u) << err;
  EXPECT_FALSE(Readable(event, 150ms)) << "a frame came after the overrun";

  // The overrun lasts until the stop: arming its bit again reports it at once.
  ASSERT_NE(Api().KxArmEvents(hAdapter, &err, 1, KX_EVENT_OVERRUN), 0u) << err;
  EXPECT_TRUE(Readable(event, 0ms));
  uint32_t events = 0;
  ASSERT_NE(Api().KxGetEvents(hAdapter, &err, 1, &events), 0u) << err;
  // Frame-ready is still armed from above, so an exact match also shows that no frame came in
  // between.
  EXPECT_EQ(events, KX_EVENT_OVERRUN);

  // A new start runs again, numbering from 0.
  ASSERT_NE(Api().KxStopInput(hAdapter, &err), 0u) << err;
  ASSERT_NE(Api().KxArmEvents(hAdapter, &err, 1, KX_EVENT_FRAME_READY), 0u) << err;
  ASSERT_NE(Api().KxStartInput(hAdapter, &err), 0u) << err;
  // The frames above were taken by direct calls, so taken is still empty and the loop ends at the
  // first frame of the new run.
  ASSERT_NO_FATAL_FAILURE(FrameLoop([&] { return !taken.empty(); }, 5s));
  EXPECT_EQ(taken.front(), 0u);
}

TEST_F(DemoBoard, FrameReadyFiresOncePerArmingAndAtOnceForQueuedFrames) {
  ASSERT_NO_FATAL_FAILURE(BringUp(Stage::Running));
  // The silence checked next lasts 100 ms, which is short enough for the ring. Frame 0 is ready at
  // 29.8 ms, so the check ends near 130 ms with four frames queued; the fifth, due at 149 ms,
  // would overrun, and that armed bit would make the handle readable.
  ASSERT_EQ(WaitForEvents(KX_EVENT_FRAME_READY, 5s), KX_EVENT_FRAME_READY);
  // Reported and reset: with the bit not armed again, later frames signal nothing...
  EXPECT_FALSE(Readable(event, 100ms));
  // ...but they are waiting, so arming it again fires at once.
  ASSERT_NE(Api().KxArmEvents(hAdapter, &err, 1, KX_EVENT_FRAME_READY), 0u) << err;
  EXPECT_TRUE(Readable(event, 0ms));
  // The bit has to be fetched even though the poll already showed it, because fetching is what
  // resets the handle for the last check.
  uint32_t events = 0;
  ASSERT_NE(Api().KxGetEvents(hAdapter, &err, 1, &events), 0u) << err;
  EXPECT_EQ(events, KX_EVENT_FRAME_READY);
  EXPECT_FALSE(Readable(event, 0ms)) << "KxGetEvents resets the event handle";
}

TEST_F(DemoBoard, FramesCarryEachChannelsSignalInListOrder) {
  // +-5 V clips channel 0's 8 V sine; a shuffled list with a repeat and inputs 8 to 15.
  Settings s;
  // The same word converts code 0 to -5 V in ConvertsKnownCodes.
  s.configWord = 0x65C;
  s.channels = {3, 0, 15, 8, 5, 5, 1, 12};
  ASSERT_NO_FATAL_FAILURE(BringUp(Stage::Running, s));
  // Decoded by the same function that gives the expected values their range, so the comparison
  // below uses one set of limits throughout.
  const kxdemo::InputSetup setup = *kxdemo::DecodeConfigWord(s.configWord);
  int mismatches = 0;
  ASSERT_NO_FATAL_FAILURE(FrameLoop(
      [&] { return taken.size() >= 3; }, 10s,
      [&](uint32_t frame, const std::vector<double>& volts) {
        for (size_t scan = 0; scan < kScans; ++scan) {
          for (size_t c = 0; c < s.channels.size(); ++c) {
            // Scans are counted from the start of the run: scan 10 of frame 2 is 2 x 1024 + 10 =
            // 2058. The product is formed in 64 bits so that a large frame number cannot wrap it.
            const uint64_t scanIndex = uint64_t{frame} * kScans + scan;
            // The ideal voltage goes through the code and back, which applies the same rounding
            // and clipping as the board. That is why the volts can be compared exactly instead of
            // within a tolerance.
            const double expected = kxdemo::CodeToVolts(
                kxdemo::VoltsToCode(kxdemo::TestSignalVolts(s.channels[c], scanIndex), setup),
                setup);
            // Values lie scan after scan in list order, so c is a place in the list and not an
            // input number: place 2 of scan 10 is element 10 x 8 + 2 = 82, holding input 15. All
            // mismatches are counted, but at most five are printed.
            if (volts[scan * s.channels.size() + c] != expected && ++mismatches <= 5) {
              ADD_FAILURE() << "frame " << frame << " scan " << scan << " channel " << s.channels[c]
                            << ": " << volts[scan * s.channels.size() + c] << " V, not "
                            << expected;
            }
          }
        }
      }));
  // The callback prints only the first mismatches, so the total is reported here.
  EXPECT_EQ(mismatches, 0);
}

TEST(DemoBoardSignals, EveryChannelCarriesItsOwnSignal) {
  // Keeps the signals made so far, so each new channel is compared with all before it and every
  // pair is covered once. Two channels count as different if a single scan of the 1024 differs.
  std::vector<std::vector<double>> frames;
  for (uint32_t channel = 0; channel < kxdemo::kSignalChannels; ++channel) {
    std::vector<double> frame;
    for (uint64_t scan = 0; scan < kScans; ++scan)
      frame.push_back(kxdemo::TestSignalVolts(channel, scan));
    for (size_t other = 0; other < frames.size(); ++other) {
      EXPECT_NE(frame, frames[other]) << "channels " << other << " and " << channel;
    }
    frames.push_back(std::move(frame));
  }
}

// Frames copied from the period worked out at the start of a run hold the codes the signals
// give at each scan, wherever a frame starts and however long it is; the noise goes on
// without repeating.
TEST(DemoBoardSignals, FramesFromTheStoredPeriodMatchTheSignals) {
  struct Case {
    uint64_t firstScan;
    size_t scans;
  };
  // The cases cover a start at 0, a start on a later period boundary (scan 7168), a frame that
  // crosses scan 1024 (1000 to 1099), one that starts 3 scans into a period and spans more than
  // two periods, and a single scan.
  const Case cases[] = {{0, 1024}, {1024 * 7, 1024}, {1000, 100}, {5 * 1024 + 3, 2048 + 7}, {5, 1}};
  std::vector<uint32_t> channels;
  for (uint32_t c = 0; c < kxdemo::kSignalChannels; ++c) channels.push_back(c);
  channels.push_back(5);  // a repeat of the noise input
  const kxdemo::InputSetup setup = *kxdemo::DecodeConfigWord(kConfigWord);
  // Built once and used for all the cases, so Fill must work from the given first scan alone and
  // not depend on the call before it.
  const kxdemo::SignalFrames signals(channels, setup);
  for (const Case& k : cases) {
    std::vector<uint16_t> frame(k.scans * channels.size());
    signals.Fill(frame.data(), k.firstScan, k.scans);
    int mismatches = 0;
    for (size_t s = 0; s < k.scans; ++s) {
      for (size_t c = 0; c < channels.size(); ++c) {
        // The reference is computed scan by scan from the signal itself, independently of the
        // stored period that Fill copies from.
        const uint16_t expected =
            kxdemo::VoltsToCode(kxdemo::TestSignalVolts(channels[c], k.firstScan + s), setup);
        if (frame[s * channels.size() + c] != expected && ++mismatches <= 3) {
          ADD_FAILURE() << "from scan " << k.firstScan << ", scan " << s << " channel "
                        << channels[c];
        }
      }
    }
  }
  // Two consecutive periods, scans 0 to 1023 and 1024 to 2047. A signal that repeats gives equal
  // codes in both, while the noise must not.
  std::vector<uint16_t> first(1024 * channels.size()), next(first.size());
  signals.Fill(first.data(), 0, 1024);
  signals.Fill(next.data(), 1024, 1024);
  EXPECT_EQ(first[0], next[0]) << "channel 0 repeats every 1024 scans";
  int same = 0;
  // Place 5 in the list is input 5, the noise, because the list starts with the inputs in order.
  for (size_t s = 0; s < 1024; ++s) same += first[s * channels.size() + 5] == next[s * channels.size() + 5];
  // Equal codes also turn up by chance, so a few matches among the 1024 scans are allowed.
  EXPECT_LT(same, 16) << "the noise repeated";
}

TEST_F(DemoBoard, ConvertsKnownCodes) {
  // Conversion needs the buffer but no configuration or run, so the test writes codes into the
  // buffer itself.
  ASSERT_NO_FATAL_FAILURE(BringUp(Stage::Allocated));
  struct Case {
    uint32_t configWord;
    uint16_t code;
    double volts;
  };
  // For ranges around zero the volts are (code - 32768) x limit / 32768: code 16384 at 10 V gives
  // -16384 x 10 / 32768 = -5. For ranges from zero they are code x limit / 65536: 32768 gives 5.
  // The top code therefore stays one step below the limit.
  const Case cases[] = {
      {0x65E, 0, -10.0},
      {0x65E, 32768, 0.0},
      {0x65E, 65535, 10.0 * 32767 / 32768},
      {0x65E, 16384, -5.0},
      {0x65E, 32769, 10.0 / 32768},
      {0x65C, 0, -5.0},
      {0x65C, 65535, 5.0 * 32767 / 32768},  // +-5 V
      {0x65A, 0, 0.0},
      {0x65A, 32768, 5.0},
      {0x65A, 65535, 10.0 * 65535 / 65536},  // 0 to 10 V
      {0x658, 65535, 5.0 * 65535 / 65536},   // 0 to 5 V
      {0x656, 49152, 5.0},                   // differential, +-10 V
  };
  auto* codes = static_cast<uint16_t*>(raw);
  for (const Case& c : cases) {
    codes[0] = c.code;
    // 99 lies outside all the ranges in the table, so a value the driver did not write cannot pass
    // for a result.
    double volts = 99.0;
    ASSERT_NE(Api().KxConvertToVolts(hAdapter, c.configWord, raw, &volts, 1), 0u)
        << std::hex << c.configWord;
    EXPECT_DOUBLE_EQ(volts, c.volts)
        << "code " << c.code << ", ConfigWord 0x" << std::hex << c.configWord;
  }

  // From the start of the buffer, in order, up to its whole size; 0 values convert nothing.
  const size_t all = size_t{kFrames} * kScans * kChannels;
  // The buffer holds 4 x 1024 x 8 = 32768 codes, so the values run from 0 to 32767 without
  // wrapping, and a shifted or swapped element would show.
  for (size_t i = 0; i < all; ++i) codes[i] = static_cast<uint16_t>(i);
  std::vector<double> volts(all, 99.0);
  ASSERT_NE(
      Api().KxConvertToVolts(hAdapter, kConfigWord, raw, volts.data(), static_cast<int32_t>(all)),
      0u);
  EXPECT_DOUBLE_EQ(volts[1], -10.0 + 10.0 / 32768);
  // The last code is 32767, one below the middle, which gives -10 / 32768 V, about -0.0003 V.
  EXPECT_DOUBLE_EQ(volts[all - 1], (static_cast<double>((all - 1) % 65536) - 32768) * 10.0 / 32768);
  // The marker is put back to show that a count of 0 succeeds without writing even the first
  // value.
  volts[0] = 99.0;
  EXPECT_NE(Api().KxConvertToVolts(hAdapter, kConfigWord, raw, volts.data(), 0), 0u);
  EXPECT_EQ(volts[0], 99.0);
}

TEST_F(DemoBoard, ClosingReleasesEverythingFromEveryStage) {
  // Starts at AdapterOpen because one of the two ways to close needs an open adapter.
  const Stage stages[] = {Stage::AdapterOpen, Stage::Reserved, Stage::Prepared, Stage::Allocated,
                          Stage::Configured,  Stage::Running,  Stage::Stopped};
  // First the adapter is closed and then the driver; in the second round the driver alone has to
  // take everything with it. BringUp runs on the same fixture 14 times, so the handles from the
  // round before are overwritten.
  for (const bool closeDriverOnly : {false, true}) {
    for (const Stage stage : stages) {
      SCOPED_TRACE(testing::Message()
                   << "stage " << static_cast<int>(stage)
                   << (closeDriverOnly ? ", driver closed" : ", adapter closed"));
      ASSERT_NO_FATAL_FAILURE(BringUp(stage));
      if (closeDriverOnly) {
        ASSERT_NE(Api().KxDriverClose(hDriver, &err), 0u) << err;
      } else {
        ASSERT_NE(Api().KxAdapterClose(hAdapter, &err), 0u) << err;
        // Only the driver may be left at this point: the clock thread, event handle and raw buffer
        // go with the adapter, whichever of them the stage had created.
        EXPECT_EQ(lib.Holding(),
                  "drivers 1, adapters 0, clock threads 0, event handles 0, raw buffers 0");
        ASSERT_NE(Api().KxDriverClose(hDriver, &err), 0u) << err;
      }
      EXPECT_EQ(lib.Holding(), DemoLibrary::kNothing);
      // Closed handles stay closed.
      EXPECT_EQ(Api().KxAdapterClose(hAdapter, &err), 0u);
      EXPECT_EQ(err, KX_ERR_BAD_HANDLE);
      EXPECT_EQ(Api().KxDriverClose(hDriver, &err), 0u);
      EXPECT_EQ(err, KX_ERR_BAD_HANDLE);
      // Tells TearDown that nothing is left to close after the last round.
      hDriver = 0;
    }
  }
}

TEST_F(DemoBoard, ADriverHandleClosesOnlyTheAdapterOpenedUnderIt) {
  uint32_t first = 0;
  // This first driver handle is kept in a local variable, so that hDriver can take the second one
  // from BringUp.
  ASSERT_NE(Api().KxDriverOpen(&first, &err, &adapterCount), 0u) << err;
  ASSERT_NO_FATAL_FAILURE(BringUp(Stage::Running));  // opened under the second handle
  ASSERT_NE(Api().KxDriverClose(first, &err), 0u) << err;
  // A successful stop shows two things: the adapter handle is still valid, and the run was not
  // ended by closing the other driver handle.
  EXPECT_NE(Api().KxStopInput(hAdapter, &err), 0u) << "the adapter is still open: " << err;
  ASSERT_NE(Api().KxDriverClose(hDriver, &err), 0u) << err;
  // With its own driver handle closed the adapter is gone as well, so the error is about the
  // handle and not about the state.
  EXPECT_EQ(Api().KxStartInput(hAdapter, &err), 0u);
  EXPECT_EQ(err, KX_ERR_BAD_HANDLE);
  hDriver = 0;
}

// Each misuse fails with result 0 and its error code, or, for the calls without LastError
// (and a null LastError), with result 0 and nothing written.
constexpr int32_t kNoCode = 424242;

// One row of the table: bring the board up to stage, make the call, expect result 0 and code in
// err. A code of kNoCode means that err must keep the value it had before the call.
struct Misuse {
  const char* name;
  Stage stage;
  std::function<uint32_t(DemoBoard&)> call;
  int32_t code;
};

// Without this GoogleTest would print a parameter as raw bytes, which says nothing about the case
// that failed.
void PrintTo(const Misuse& misuse, std::ostream* os) { *os << misuse.name; }

class DemoBoardMisuse : public DemoBoard, public testing::WithParamInterface<Misuse> {};

TEST_P(DemoBoardMisuse, IsRefusedWithItsCode) {
  // At 1.97 scans/s a frame of 1024 scans takes about 520 s. GetFrameNoneReady depends on this to
  // find an empty ring, and no case can run into an overrun.
  Settings still;
  still.scanDivider = kStillScanDivider;  // no frame arrives while the case runs
  ASSERT_NO_FATAL_FAILURE(BringUp(GetParam().stage, still));
  // Set after the bring-up, whose calls write err themselves. The value is none of the driver's
  // codes in use here, so an untouched err can be recognised.
  err = kNoCode;
  EXPECT_EQ(GetParam().call(*this), 0u);
  EXPECT_EQ(err, GetParam().code);
}

// Fills in valid arguments so that a case spoils one of them and the refusal can be put down to
// it. A divider counts one tick more than its value: a scanDivider of 206 gives 207 ticks, one
// short of the 208 that 8 channels need.
uint32_t Configure(DemoBoard& b, uint32_t configWord, int32_t adapterDivider, int32_t scanDivider,
                   std::vector<uint32_t> channels = {0, 1, 2, 3, 4, 5, 6, 7},
                   uint32_t reserved1 = 0, uint32_t eventMask = kEventMask) {
  return b.Api().KxConfigureInput(b.hAdapter, &b.err, configWord, reserved1, 0, adapterDivider,
                                  scanDivider, eventMask, static_cast<int32_t>(channels.size()),
                                  channels.data());
}
uint32_t ConfigureWord(DemoBoard& b, uint32_t configWord) {
  return Configure(b, configWord, kAdapterDivider, kScanDivider);
}
// The pointer is local, so b.raw keeps naming the first buffer when a second allocation is
// refused. BufferAboveTheLimit asks for 1024 x 65536 x 64 = 2^32 codes, a product that no longer
// fits in 32 bits, although its scan and channel counts are acceptable by themselves.
uint32_t Alloc(DemoBoard& b, int32_t frames, int32_t scans, int32_t channels, uint32_t section = 1,
               uint32_t kind = 1) {
  void* p = nullptr;
  return b.Api().KxBufferAlloc(b.hAdapter, &b.err, &p, frames, scans, channels, section, kind);
}
// Both outputs are valid, so a refusal comes from maxScans or from the state of the board.
uint32_t GetFrame(DemoBoard& b, int32_t maxScans) {
  uint32_t info = 0;
  int32_t scans = 0;
  return b.Api().KxGetFrame(b.hAdapter, &b.err, maxScans, &info, &scans);
}
// A conversion that must fail and leave the volts untouched.
uint32_t Convert(DemoBoard& b, uint32_t configWord, const void* rawBuffer, int32_t count,
                 bool nullVolts = false) {
  // One value more than the buffer holds, 32769, because ConvertMoreThanTheBuffer passes that
  // count and the output must not be the thing that is too small.
  std::vector<double> volts(size_t{kFrames} * kScans * kChannels + 1, 99.0);
  const uint32_t result = b.Api().KxConvertToVolts(b.hAdapter, configWord, rawBuffer,
                                                   nullVolts ? nullptr : volts.data(), count);
  // Looks at the whole output, since a refusal that came after part of the conversion would leave
  // values other than 99. One report is enough, so the loop stops at the first.
  for (double v : volts) {
    if (v != 99.0) {
      ADD_FAILURE() << "a refused conversion wrote volts";
      break;
    }
  }
  return result;
}

// Each row picks the stage at which the named misuse is the thing that is wrong. For a new row,
// choose a stage where the same call with correct arguments or in the right order would get past
// the other checks.
const Misuse kMisuses[] = {
    // Null pointers.
    {"DriverOpenNullHandle", Stage::None,
     [](DemoBoard& b) { return b.Api().KxDriverOpen(nullptr, &b.err, &b.adapterCount); },
     KX_ERR_NULL_POINTER},
    {"DriverOpenNullCount", Stage::None,
     [](DemoBoard& b) { return b.Api().KxDriverOpen(&b.hDriver, &b.err, nullptr); },
     KX_ERR_NULL_POINTER},
    {"AdapterOpenNullHandle", Stage::DriverOpen,
     [](DemoBoard& b) { return b.Api().KxAdapterOpen(0, &b.err, nullptr); }, KX_ERR_NULL_POINTER},
    {"AdapterInfoNullRecord", Stage::DriverOpen,
     [](DemoBoard& b) { return b.Api().KxGetAdapterInfo(0, &b.err, nullptr); },
     KX_ERR_NULL_POINTER},
    {"BufferAllocNullPointer", Stage::Prepared,
     [](DemoBoard& b) {
       return b.Api().KxBufferAlloc(b.hAdapter, &b.err, nullptr, 4, 1024, 8, 1, 1);
     },
     KX_ERR_NULL_POINTER},
    {"BufferFreeNull", Stage::Allocated,
     [](DemoBoard& b) { return b.Api().KxBufferFree(b.hAdapter, &b.err, 1, nullptr); },
     KX_ERR_NULL_POINTER},
    {"ConfigureNullChannelList", Stage::Allocated,
     [](DemoBoard& b) {
       return b.Api().KxConfigureInput(b.hAdapter, &b.err, kConfigWord, 0, 0, kAdapterDivider,
                                       kScanDivider, kEventMask, 8, nullptr);
     },
     KX_ERR_NULL_POINTER},
    {"GetEventsNullEvents", Stage::Configured,
     [](DemoBoard& b) { return b.Api().KxGetEvents(b.hAdapter, &b.err, 1, nullptr); },
     KX_ERR_NULL_POINTER},
    {"GetFrameNullScanCount", Stage::Running,
     [](DemoBoard& b) {
       // The frame-number output is valid here, so the null scan count alone causes the refusal.
       // No frame is ready either, yet the null pointer is what gets reported.
       uint32_t info = 0;
       return b.Api().KxGetFrame(b.hAdapter, &b.err, kScans, &info, nullptr);
     },
     KX_ERR_NULL_POINTER},
    {"NullLastErrorChangesNothing", Stage::Running,
     [](DemoBoard& b) {
       // The stop must fail without stopping anything. The second start proves it, being refused
       // because the board still runs, and it writes to its own variable so that b.err keeps
       // kNoCode.
       const uint32_t result = b.Api().KxStopInput(b.hAdapter, nullptr);
       int32_t code = 0;
       EXPECT_EQ(b.Api().KxStartInput(b.hAdapter, &code), 0u);
       EXPECT_EQ(code, KX_ERR_BAD_STATE) << "still running";
       return result;
     },
     kNoCode},

    // Unknown or closed handles.
    {"DriverCloseUnknown", Stage::DriverOpen,
     [](DemoBoard& b) { return b.Api().KxDriverClose(b.hDriver + 1000, &b.err); },
     KX_ERR_BAD_HANDLE},
    {"DriverClosedTwice", Stage::DriverOpen,
     [](DemoBoard& b) {
       // The first close succeeds and writes err, and the second then overwrites it with the code
       // that the row expects.
       b.Api().KxDriverClose(b.hDriver, &b.err);
       return b.Api().KxDriverClose(b.hDriver, &b.err);
     },
     KX_ERR_BAD_HANDLE},
    {"AdapterClosedTwice", Stage::Running,
     [](DemoBoard& b) {
       // Closes a running adapter, so the first call also has to end the run before the handle
       // becomes invalid.
       b.Api().KxAdapterClose(b.hAdapter, &b.err);
       return b.Api().KxAdapterClose(b.hAdapter, &b.err);
     },
     KX_ERR_BAD_HANDLE},
    {"CallOnAClosedAdapter", Stage::Allocated,
     [](DemoBoard& b) {
       // The buffer went with the adapter, so both the handle and the pointer are stale. The
       // handle decides the answer: KX_ERR_BAD_HANDLE and not KX_ERR_BAD_BUFFER.
       b.Api().KxAdapterClose(b.hAdapter, &b.err);
       return b.Api().KxBufferFree(b.hAdapter, &b.err, 1, b.raw);
     },
     KX_ERR_BAD_HANDLE},
    {"DriverHandleAsAdapter", Stage::AdapterOpen,
     [](DemoBoard& b) { return b.Api().KxReserveInput(b.hDriver, &b.err, 1, 1); },
     KX_ERR_BAD_HANDLE},
    {"AdapterHandleZero", Stage::Configured,
     [](DemoBoard& b) { return b.Api().KxStartInput(0, &b.err); }, KX_ERR_BAD_HANDLE},

    // Calls out of order.
    {"AdapterOpenWithoutDriver", Stage::None,
     [](DemoBoard& b) { return b.Api().KxAdapterOpen(0, &b.err, &b.hAdapter); }, KX_ERR_BAD_STATE},
    {"AdapterInfoWithoutDriver", Stage::None,
     [](DemoBoard& b) {
       unsigned char info[KX_ADAPTER_INFO_SIZE];
       return b.Api().KxGetAdapterInfo(0, &b.err, info);
     },
     KX_ERR_BAD_STATE},
    {"AdapterOpenTwice", Stage::AdapterOpen,
     [](DemoBoard& b) {
       // A separate variable, so that b.hAdapter keeps the handle of the open adapter.
       uint32_t second = 0;
       return b.Api().KxAdapterOpen(0, &b.err, &second);
     },
     KX_ERR_BUSY},
    {"ReserveTwice", Stage::Reserved,
     [](DemoBoard& b) { return b.Api().KxReserveInput(b.hAdapter, &b.err, 1, 1); }, KX_ERR_BUSY},
    {"ReleaseUnreserved", Stage::AdapterOpen,
     [](DemoBoard& b) { return b.Api().KxReserveInput(b.hAdapter, &b.err, 1, 0); },
     KX_ERR_BAD_STATE},
    {"ReleaseWhileRunning", Stage::Running,
     [](DemoBoard& b) { return b.Api().KxReserveInput(b.hAdapter, &b.err, 1, 0); },
     KX_ERR_BAD_STATE},
    {"InitBeforeReserve", Stage::AdapterOpen,
     [](DemoBoard& b) { return b.Api().KxInitInput(b.hAdapter, &b.err); }, KX_ERR_BAD_STATE},
    {"BufferAllocBeforeInit", Stage::Reserved, [](DemoBoard& b) { return Alloc(b, 4, 1024, 8); },
     KX_ERR_BAD_STATE},
    {"BufferAllocTwice", Stage::Allocated, [](DemoBoard& b) { return Alloc(b, 4, 1024, 8); },
     KX_ERR_BUSY},
    {"ConfigureBeforeBuffer", Stage::Prepared,
     [](DemoBoard& b) { return ConfigureWord(b, kConfigWord); }, KX_ERR_BAD_STATE},
    {"ConfigureWhileRunning", Stage::Running,
     [](DemoBoard& b) { return ConfigureWord(b, kConfigWord); }, KX_ERR_BAD_STATE},
    {"StartBeforeConfigure", Stage::Allocated,
     [](DemoBoard& b) { return b.Api().KxStartInput(b.hAdapter, &b.err); }, KX_ERR_BAD_STATE},
    {"StartTwice", Stage::Running,
     [](DemoBoard& b) { return b.Api().KxStartInput(b.hAdapter, &b.err); }, KX_ERR_BAD_STATE},
    {"StopBeforeStart", Stage::Configured,
     [](DemoBoard& b) { return b.Api().KxStopInput(b.hAdapter, &b.err); }, KX_ERR_BAD_STATE},
    {"ResetWhileRunning", Stage::Running,
     [](DemoBoard& b) { return b.Api().KxResetInput(b.hAdapter, &b.err); }, KX_ERR_BAD_STATE},
    {"InitAfterBuffer", Stage::Allocated,
     [](DemoBoard& b) { return b.Api().KxInitInput(b.hAdapter, &b.err); }, KX_ERR_BAD_STATE},
    {"BufferFreeWhileRunning", Stage::Running,
     [](DemoBoard& b) { return b.Api().KxBufferFree(b.hAdapter, &b.err, 1, b.raw); },
     KX_ERR_BAD_STATE},
    {"ArmBeforeConfigure", Stage::Allocated,
     [](DemoBoard& b) { return b.Api().KxArmEvents(b.hAdapter, &b.err, 1, KX_EVENT_FRAME_READY); },
     KX_ERR_BAD_STATE},
    {"GetFrameBeforeStart", Stage::Configured, [](DemoBoard& b) { return GetFrame(b, kScans); },
     KX_ERR_BAD_STATE},
    {"GetFrameNoneReady", Stage::Running, [](DemoBoard& b) { return GetFrame(b, kScans); },
     KX_ERR_NO_FRAME},

    // Buffers and sizes.
    {"BufferFreedTwice", Stage::Allocated,
     [](DemoBoard& b) {
       // After the first free the pointer no longer names a buffer of this adapter, so the second
       // is refused by comparison with what is allocated.
       b.Api().KxBufferFree(b.hAdapter, &b.err, 1, b.raw);
       return b.Api().KxBufferFree(b.hAdapter, &b.err, 1, b.raw);
     },
     KX_ERR_BAD_BUFFER},
    {"BufferFreeOtherPointer", Stage::Allocated,
     [](DemoBoard& b) {
       uint16_t mine[8];
       return b.Api().KxBufferFree(b.hAdapter, &b.err, 1, mine);
     },
     KX_ERR_BAD_BUFFER},
    {"GetFrameLargerThanBuffer", Stage::Running,
     [](DemoBoard& b) { return GetFrame(b, kScans + 1); }, KX_ERR_SIZE},
    {"GetFrameNoScans", Stage::Running, [](DemoBoard& b) { return GetFrame(b, 0); },
     KX_ERR_BAD_ARGUMENT},
    {"BufferAboveTheLimit", Stage::Prepared, [](DemoBoard& b) { return Alloc(b, 1024, 65536, 64); },
     KX_ERR_SIZE},
    {"BufferWithoutFrames", Stage::Prepared, [](DemoBoard& b) { return Alloc(b, 0, 1024, 8); },
     KX_ERR_BAD_ARGUMENT},
    {"BufferTooManyChannels", Stage::Prepared, [](DemoBoard& b) { return Alloc(b, 4, 1024, 65); },
     KX_ERR_BAD_ARGUMENT},
    {"BufferTooManyScans", Stage::Prepared, [](DemoBoard& b) { return Alloc(b, 1, 65537, 1); },
     KX_ERR_BAD_ARGUMENT},
    {"BufferKindOtherThanOne", Stage::Prepared,
     [](DemoBoard& b) { return Alloc(b, 4, 1024, 8, 1, 2); }, KX_ERR_BAD_ARGUMENT},
    {"ConfigureChannelCountOtherThanBuffers", Stage::Allocated,
     [](DemoBoard& b) {
       // Four valid channels against a buffer made for eight. The list itself is fine, so the code
       // is KX_ERR_SIZE and not KX_ERR_BAD_ARGUMENT.
       return Configure(b, kConfigWord, kAdapterDivider, kScanDivider, {0, 1, 2, 3});
     },
     KX_ERR_SIZE},

    // Values out of range.
    {"ReserveOtherSection", Stage::AdapterOpen,
     [](DemoBoard& b) { return b.Api().KxReserveInput(b.hAdapter, &b.err, 2, 1); },
     KX_ERR_BAD_ARGUMENT},
    {"ReserveNeitherReserveNorRelease", Stage::AdapterOpen,
     [](DemoBoard& b) { return b.Api().KxReserveInput(b.hAdapter, &b.err, 1, 2); },
     KX_ERR_BAD_ARGUMENT},
    {"BufferAllocOtherSection", Stage::Prepared,
     [](DemoBoard& b) { return Alloc(b, 4, 1024, 8, 0); }, KX_ERR_BAD_ARGUMENT},
    {"AdapterOpenNoSuchIndex", Stage::DriverOpen,
     [](DemoBoard& b) { return b.Api().KxAdapterOpen(1, &b.err, &b.hAdapter); }, KX_ERR_NO_ADAPTER},
    {"AdapterInfoNoSuchIndex", Stage::DriverOpen,
     [](DemoBoard& b) {
       unsigned char info[KX_ADAPTER_INFO_SIZE];
       return b.Api().KxGetAdapterInfo(1, &b.err, info);
     },
     KX_ERR_NO_ADAPTER},
    {"ConfigWordUnknownRange", Stage::Allocated,
     [](DemoBoard& b) { return ConfigureWord(b, 0x65F); }, KX_ERR_BAD_ARGUMENT},
    {"ConfigWordUnknownBit", Stage::Allocated,
     [](DemoBoard& b) { return ConfigureWord(b, 0x165E); }, KX_ERR_BAD_ARGUMENT},
    {"ConfigWordWithoutContinuousMode", Stage::Allocated,
     [](DemoBoard& b) { return ConfigureWord(b, 0x00E); }, KX_ERR_BAD_ARGUMENT},
    {"ChannelBeyondSingleEndedInputs", Stage::Allocated,
     [](DemoBoard& b) {
       // Single-ended inputs run from 0 to 15, so 16 is the first that does not exist. It stands
       // last in the list, which shows that the whole list is checked.
       return Configure(b, kConfigWord, kAdapterDivider, kScanDivider, {0, 1, 2, 3, 4, 5, 6, 16});
     },
     KX_ERR_BAD_ARGUMENT},
    {"ChannelBeyondDifferentialInputs", Stage::Allocated,
     [](DemoBoard& b) {
       // With this differential word inputs 0 to 7 remain, so 8 is refused here although it is
       // valid in the single-ended list of FramesCarryEachChannelsSignalInListOrder.
       return Configure(b, 0x656, kAdapterDivider, kScanDivider, {0, 1, 2, 3, 4, 5, 6, 8});
     },
     KX_ERR_BAD_ARGUMENT},
    {"NoChannels", Stage::Allocated,
     [](DemoBoard& b) {
       // The list pointer is valid and the count is 0, so the refusal is about the count. An empty
       // vector could hand over a null pointer and test something else.
       const uint32_t list[1] = {0};
       return b.Api().KxConfigureInput(b.hAdapter, &b.err, kConfigWord, 0, 0, kAdapterDivider,
                                       kScanDivider, kEventMask, 0, list);
     },
     KX_ERR_BAD_ARGUMENT},
    {"ReservedWordNotZero", Stage::Allocated,
     [](DemoBoard& b) {
       return Configure(b, kConfigWord, kAdapterDivider, kScanDivider, {0, 1, 2, 3, 4, 5, 6, 7}, 1);
     },
     KX_ERR_BAD_ARGUMENT},
    {"EventMaskBeyondEventBits", Stage::Allocated,
     [](DemoBoard& b) {
       return Configure(b, kConfigWord, kAdapterDivider, kScanDivider, {0, 1, 2, 3, 4, 5, 6, 7}, 0,
                        0x100000);
     },
     KX_ERR_BAD_ARGUMENT},
    {"ConverterFasterThanItCan", Stage::Allocated,
     [](DemoBoard& b) { return Configure(b, kConfigWord, kAdapterDivider - 1, kScanDivider); },
     KX_ERR_RATE},
    {"ScanDividerNegative", Stage::Allocated,
     [](DemoBoard& b) { return Configure(b, kConfigWord, kAdapterDivider, -1); }, KX_ERR_RATE},
    {"ScanDividerBeyondItsCounter", Stage::Allocated,
     [](DemoBoard& b) {
       // The maximum itself is accepted, as the bring-up of all these cases from Configured on
       // relies on it; one more is refused.
       return Configure(b, kConfigWord, kAdapterDivider, KX_SCAN_DIVIDER_MAX + 1);
     },
     KX_ERR_RATE},
    {"ScansFasterThanTheConverter", Stage::Allocated,  // 8 channels x 26 ticks need 208 ticks
     [](DemoBoard& b) { return Configure(b, kConfigWord, kAdapterDivider, 206); }, KX_ERR_RATE},
    {"ArmBitOutsideTheMask", Stage::Configured,
     [](DemoBoard& b) { return b.Api().KxArmEvents(b.hAdapter, &b.err, 1, 0x1); },
     KX_ERR_BAD_ARGUMENT},
    {"DisarmBeyondEventBits", Stage::AdapterOpen,
     [](DemoBoard& b) { return b.Api().KxDisarmEvents(b.hAdapter, &b.err, 1, 0x100000); },
     KX_ERR_BAD_ARGUMENT},
    {"GetEventsOtherSection", Stage::Configured,
     [](DemoBoard& b) {
       uint32_t events = 0;
       return b.Api().KxGetEvents(b.hAdapter, &b.err, 0, &events);
     },
     KX_ERR_BAD_ARGUMENT},

    // The calls without LastError.
    {"EventOpenTwice", Stage::Configured,
     [](DemoBoard& b) {
       // A refused open must not write a handle, so second has to keep KX_NO_EVENT.
       KxEventHandle second = KX_NO_EVENT;
       const uint32_t result = b.Api().KxEventOpen(b.hAdapter, &second);
       EXPECT_EQ(second, KX_NO_EVENT);
       return result;
     },
     kNoCode},
    {"EventOpenNull", Stage::AdapterOpen,
     [](DemoBoard& b) { return b.Api().KxEventOpen(b.hAdapter, nullptr); }, kNoCode},
    {"EventClosedTwice", Stage::Configured,
     [](DemoBoard& b) {
       // The copy is needed because a successful close sets b.event to KX_NO_EVENT. The second
       // close then tries the cleared value and the last one the old descriptor number, and both
       // must be refused.
       KxEventHandle stale = b.event;
       EXPECT_NE(b.Api().KxEventClose(b.hAdapter, &b.event), 0u);
       EXPECT_EQ(b.Api().KxEventClose(b.hAdapter, &b.event), 0u);
       return b.Api().KxEventClose(b.hAdapter, &stale);
     },
     kNoCode},
    {"EventCloseOtherDescriptor", Stage::Configured,
     [](DemoBoard& b) {
       // A number that is not the handle of this adapter. The tally afterwards shows that the real
       // event handle is still open and that the refused call released nothing.
       KxEventHandle other = b.event + 1;
       const uint32_t result = b.Api().KxEventClose(b.hAdapter, &other);
       EXPECT_EQ(b.lib.Holding(),
                 "drivers 1, adapters 1, clock threads 0, event handles 1, raw buffers 1");
       return result;
     },
     kNoCode},
    {"ConvertOtherBuffer", Stage::Allocated,
     [](DemoBoard& b) {
       uint16_t mine[8] = {};
       return Convert(b, kConfigWord, mine, 8);
     },
     kNoCode},
    {"ConvertMoreThanTheBuffer", Stage::Allocated,
     [](DemoBoard& b) { return Convert(b, kConfigWord, b.raw, kFrames * kScans * kChannels + 1); },
     kNoCode},
    {"ConvertNegativeCount", Stage::Allocated,
     [](DemoBoard& b) { return Convert(b, kConfigWord, b.raw, -1); }, kNoCode},
    {"ConvertUnknownConfigWord", Stage::Allocated,
     [](DemoBoard& b) { return Convert(b, 0x65F, b.raw, 8); }, kNoCode},
    {"ConvertNullVolts", Stage::Allocated,
     [](DemoBoard& b) { return Convert(b, kConfigWord, b.raw, 8, true); }, kNoCode},
    {"ConvertFreedBuffer", Stage::Allocated,
     [](DemoBoard& b) {
       // A successful free writes err, so the marker is set again before the conversion, which has
       // no LastError and must leave it alone. The old address is passed on purpose, and the test
       // does not read through it.
       b.Api().KxBufferFree(b.hAdapter, &b.err, 1, b.raw);
       b.err = kNoCode;
       return Convert(b, kConfigWord, b.raw, 8);
     },
     kNoCode},
};

INSTANTIATE_TEST_SUITE_P(Table, DemoBoardMisuse, testing::ValuesIn(kMisuses),
                         [](const testing::TestParamInfo<Misuse>& info) {
                           // The name becomes part of the test's name, so rows need unique names
                           // made of letters, digits and underscores.
                           return info.param.name;
                         });

}  // namespace
