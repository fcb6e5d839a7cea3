// SPDX-License-Identifier: GPL-3.0-or-later
/*
 * C interface of the board driver library, libkestrix32.so.
 *
 * Conventions every function follows:
 *  - The result is a 32-bit value: nonzero on success, 0 on failure.
 *  - Functions with a `LastError` out-parameter write the driver's error code there
 *    (KX_OK on success, one of the KX_ERR_* codes below on failure). A null `LastError`
 *    makes the call fail with result 0 and writes nothing.
 *  - `Section` selects a part of the adapter; 1 is the analog input, the only section.
 *    Any other value fails with KX_ERR_BAD_ARGUMENT.
 *  - Handles are 32-bit values; 0 is never a valid adapter or driver handle, and a closed
 *    handle's value is never handed out again, so a stale handle fails with KX_ERR_BAD_HANDLE.
 *  - The driver's event handle is a file descriptor that becomes readable (POLLIN) when an
 *    armed event bit fires; callers only poll it, never read or close it themselves.
 *    KX_NO_EVENT stands for "no event handle".
 *  - A failing call leaves the caller's out-parameters other than `LastError` unchanged, and
 *    changes nothing in the driver.
 *  - Every function may be called from any thread; calls are serialised inside the driver.
 *    Closing an adapter or the driver may wait for the adapter's clock thread to end.
 *  - Checks run in this order: `LastError`, the other pointers (KX_ERR_NULL_POINTER), the
 *    handle (KX_ERR_BAD_HANDLE), then section, state, values and sizes.
 *
 * The analog input's life cycle (each call's "needs" below refers to these states):
 *
 *   free --KxReserveInput(1)--> reserved --KxInitInput--> prepared --KxBufferAlloc--> allocated
 *   allocated --KxConfigureInput--> configured --KxStartInput--> running --KxStopInput--> stopped
 *   stopped --KxStartInput--> running (a new run)      stopped/configured --KxResetInput--> allocated
 *   allocated, configured or stopped --KxBufferFree--> prepared
 *   any state but running --KxReserveInput(0)--> free (the buffer and configuration go with it)
 *
 * "running" lasts from KxStartInput to KxStopInput, also after the clock has halted on an
 * overrun. Closing the adapter (or the driver it was opened under) releases everything from
 * any state, running included.
 *
 * Raw frames. The raw buffer that KxBufferAlloc returns has room for FrameCount frames of
 * ScansPerFrame scans of ChannelCount samples; it belongs to the caller to read (and may be
 * written, e.g. to convert codes of one's own). The adapter keeps its ring of FrameCount
 * frames inside the driver: the clock fills the ring, and KxGetFrame copies the oldest ready
 * frame to the start of the raw buffer and frees its slot. So the clock never writes memory
 * the caller reads, and a frame handed out stays put until the next KxGetFrame. The rest of
 * the raw buffer (frames 2 to FrameCount) is zero.
 *
 * A sample is a 16-bit unsigned code; a scan is ChannelCount codes side by side in
 * ChannelList order, and a frame is ScansPerFrame scans one after the other.
 */
#ifndef KESTRIX32_H
#define KESTRIX32_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef int32_t KxEventHandle;
#define KX_NO_EVENT ((KxEventHandle)-1)

/* The record KxGetAdapterInfo fills: KX_ADAPTER_INFO_SIZE bytes, zero where not listed.
 * Every number is a 32-bit unsigned in the machine's byte order. */
#define KX_ADAPTER_INFO_SIZE 1560
#define KX_ADAPTER_INFO_SIZE_OFFSET 0        /* the record's size, KX_ADAPTER_INFO_SIZE */
#define KX_ADAPTER_INFO_INPUTS_OFFSET 4      /* analog inputs (single-ended): 16 */
#define KX_ADAPTER_INFO_CLOCK_OFFSET 8       /* base clock in hertz: 33,000,000 */
#define KX_ADAPTER_INFO_MODEL_OFFSET 12      /* model name, NUL-terminated, at most 32 bytes */
#define KX_ADAPTER_INFO_RATE_OFFSET 244      /* the converter's rate in hertz: 1,250,000 */

#define KX_SECTION_AIN 1u

/* The clock. Scans are paced at KX_BASE_CLOCK_HZ / (ScanDivider + 1) scans per second and
 * the converter at KX_BASE_CLOCK_HZ / (AdapterDivider + 1) samples per second; a frame is
 * ready every ScansPerFrame x (ScanDivider + 1) / KX_BASE_CLOCK_HZ seconds after the start.
 * The converter must finish a scan before the next begins:
 * ScanDivider + 1 >= ChannelCount x (AdapterDivider + 1). */
#define KX_BASE_CLOCK_HZ 33000000u
#define KX_ADAPTER_DIVIDER_MIN 25       /* 1.27 MHz: 33 MHz / 1.25 MHz truncated, minus 1 */
#define KX_ADAPTER_DIVIDER_MAX 65535
#define KX_SCAN_DIVIDER_MAX 16777215    /* a 24-bit counter: about 1.97 scans/s at the least */

/* Raw buffer limits (KxBufferAlloc). */
#define KX_MAX_CHANNELS 64                  /* samples per scan */
#define KX_MAX_SCANS_PER_FRAME 65536
#define KX_MAX_BUFFER_BYTES (64u << 20)     /* FrameCount x ScansPerFrame x ChannelCount x 2 */

/* ConfigWord (KxConfigureInput, KxConvertToVolts). Bits not named here must be 0.
 *
 * Input range, bits 0 to 2: bit 0 must be 0; KX_CFG_RANGE_10V selects a 10 V span (else
 * 5 V); KX_CFG_RANGE_BIPOLAR centres the span on 0 V (else it starts at 0 V):
 *   0x0: 0 to 5 V      0x2: 0 to 10 V      0x4: -5 to +5 V      0x6: -10 to +10 V
 * Codes map linearly with 65536 steps over the span, bottom of the span at code 0:
 *   bipolar  +-R: volts = (code - 32768) x R / 32768  (0 -> -R, 32768 -> 0 V,
 *                                                      65535 -> R x 32767/32768)
 *   unipolar 0..R: volts = code x R / 65536           (0 -> 0 V, 65535 -> R x 65535/65536)
 * A signal beyond the span is clipped to code 0 or 65535.
 *
 * KX_CFG_SINGLE_ENDED: 16 single-ended inputs, channel numbers 0 to 15; clear: 8
 * differential inputs, channel numbers 0 to 7.
 * KX_CFG_CLOCKED_CONTINUOUS: internally clocked scans, continuous frames into the ring and an
 * event per frame. Required: the board has no other acquisition mode.
 *
 * The word 0x65E selects 16 single-ended inputs, clocked and continuous, at +-10 V. */
#define KX_CFG_RANGE_MASK 0x007u
#define KX_CFG_RANGE_10V 0x002u
#define KX_CFG_RANGE_BIPOLAR 0x004u
#define KX_CFG_SINGLE_ENDED 0x008u
#define KX_CFG_CLOCKED_CONTINUOUS 0x650u

/* Event bits. An armed bit fires once: firing records it for KxGetEvents, signals the event
 * handle and disarms it until KxArmEvents arms it again. KX_EVENT_FRAME_READY and
 * KX_EVENT_OVERRUN stand for conditions: arming one while its condition holds (a frame is
 * waiting in the ring; the clock halted on an overrun) fires it at once, so a frame or an
 * overrun that came while its bit was disarmed is never missed. */
#define KX_EVENT_FRAME_READY 0x20u     /* a frame can be taken with KxGetFrame; fires for
                                          each frame that becomes ready while armed */
#define KX_EVENT_AUX 0x100u            /* informational; the demo board never raises it */
#define KX_EVENT_OVERRUN 0x4000u       /* every slot of the ring was full and unread when the
                                          next frame was due; the clock halted (the frames in
                                          the ring can still be taken) until KxStopInput */
#define KX_EVENT_HALTED 0x10000u       /* halted by the adapter; the clock stopped until
                                          KxStopInput (the demo board: only when asked to
                                          by KXDEMO_FAULT) */
#define KX_EVENT_FAULT 0x20000u        /* adapter fault; likewise */
#define KX_EVENT_ALL 0xFFFFFu          /* every bit that may be armed or disarmed */

/* Error codes written into LastError. */
#define KX_OK 0
#define KX_ERR_NULL_POINTER (-1)   /* a required pointer argument is null */
#define KX_ERR_BAD_HANDLE (-2)     /* unknown or closed driver/adapter handle */
#define KX_ERR_BAD_STATE (-3)      /* the call is out of order (e.g. start before configure) */
#define KX_ERR_BAD_ARGUMENT (-4)   /* a value is out of range (section, count, channel,
                                      ConfigWord, event bits...) */
#define KX_ERR_NO_ADAPTER (-5)     /* no adapter with that index */
#define KX_ERR_BUSY (-6)           /* already open, reserved or allocated */
#define KX_ERR_NO_MEMORY (-7)      /* an allocation failed */
#define KX_ERR_NO_FRAME (-8)       /* no frame is ready */
#define KX_ERR_SIZE (-9)           /* a request does not fit the buffer: more scans or values
                                      than it holds, a channel count other than the buffer's,
                                      or a buffer above KX_MAX_BUFFER_BYTES */
#define KX_ERR_SYSTEM (-10)        /* an operating-system call failed */
#define KX_ERR_BAD_BUFFER (-11)    /* not the adapter's raw buffer: already freed, never
                                      allocated, or another pointer */
#define KX_ERR_RATE (-12)          /* a divider gives a rate the board cannot run at */
#define KX_ERR_DEVICE_REMOVED (-13) /* the adapter was unplugged: every later call on its
                                      handle fails with this code and changes nothing (its
                                      event handle stays readable, so no poll waits for
                                      ever); closing the driver handle it was opened under
                                      frees what it held. The adapter is not seen again
                                      until the library is loaded anew. */
#define KX_ERR_INJECTED (-14)      /* a failure asked for by KXDEMO_FAULT (the demo board) */

/* Opens the driver. Success: *hDriver is a new driver handle, *AdapterCount the number of
 * adapters present (the demo board: 1). The driver may be open several times at once; each
 * handle is closed on its own. With no adapter present (the demo board's was unplugged) it
 * fails with KX_ERR_NO_ADAPTER and, unlike other failing calls, sets *AdapterCount to 0. */
uint32_t KxDriverOpen(uint32_t* hDriver, int32_t* LastError, uint32_t* AdapterCount);

/* Closes a driver handle, and with it every adapter opened under it (see KxAdapterOpen), as
 * KxAdapterClose does. A second close fails with KX_ERR_BAD_HANDLE. */
uint32_t KxDriverClose(uint32_t hDriver, int32_t* LastError);

/* Opens adapter AdapterIndex under the driver handle opened last and still open. Success:
 * *hAdapter is its handle. Errors: KX_ERR_BAD_STATE (no driver open), KX_ERR_NO_ADAPTER
 * (AdapterIndex >= AdapterCount), KX_ERR_BUSY (the adapter is open already). */
uint32_t KxAdapterOpen(uint32_t AdapterIndex, int32_t* LastError, uint32_t* hAdapter);

/* Closes an adapter handle, releasing everything it holds: it stops the clock and waits for
 * its thread, closes the event handle, frees the raw buffer and releases the input. A
 * second close fails with KX_ERR_BAD_HANDLE. */
uint32_t KxAdapterClose(uint32_t hAdapter, int32_t* LastError);

/* Fills KX_ADAPTER_INFO_SIZE bytes at AdapterInfo (layout above). The 32-bit unsigned at
 * byte offset KX_ADAPTER_INFO_RATE_OFFSET is the adapter's rate in hertz. Needs an open
 * driver (else KX_ERR_BAD_STATE); KX_ERR_NO_ADAPTER for an index without an adapter. */
uint32_t KxGetAdapterInfo(uint32_t AdapterIndex, int32_t* LastError, void* AdapterInfo);

/* Reserve = 1 reserves the section for the caller (KX_ERR_BUSY when reserved already);
 * 0 releases it, freeing the raw buffer and dropping the configuration and the armed and
 * fired bits with it (KX_ERR_BAD_STATE when not reserved or while running). Other values:
 * KX_ERR_BAD_ARGUMENT. */
uint32_t KxReserveInput(uint32_t hAdapter, int32_t* LastError, uint32_t Section, uint32_t Reserve);

/* Prepares the reserved input so that a buffer can be allocated and the input configured.
 * Needs the input reserved and no buffer allocated yet (else KX_ERR_BAD_STATE); calling it
 * again before that does nothing more. */
uint32_t KxInitInput(uint32_t hAdapter, int32_t* LastError);

/* Allocates the raw frame buffer: FrameCount frames of ScansPerFrame scans of ChannelCount
 * 16-bit samples, zero-filled. Section and BufferKind are 1. Success: *RawBuffer points to
 * it, and the adapter's ring of FrameCount frames is made alongside.
 * Needs the prepared input (KX_ERR_BAD_STATE before; KX_ERR_BUSY when a buffer is
 * allocated already). FrameCount and ScansPerFrame (up to KX_MAX_SCANS_PER_FRAME) at least 1,
 * ChannelCount 1 to KX_MAX_CHANNELS, BufferKind 1: else KX_ERR_BAD_ARGUMENT; a buffer above
 * KX_MAX_BUFFER_BYTES: KX_ERR_SIZE. */
uint32_t KxBufferAlloc(uint32_t hAdapter, int32_t* LastError, void** RawBuffer, int32_t FrameCount,
                       int32_t ScansPerFrame, int32_t ChannelCount, uint32_t Section,
                       uint32_t BufferKind);

/* Releases the raw buffer that KxBufferAlloc returned, and the configuration, the ring and
 * the armed and fired bits with it.
 * KX_ERR_BAD_BUFFER for any other pointer, including a buffer freed already;
 * KX_ERR_BAD_STATE while running. */
uint32_t KxBufferFree(uint32_t hAdapter, int32_t* LastError, uint32_t Section, void* RawBuffer);

/* Configures the clocked input (see "The clock" and ConfigWord above). Reserved1 and
 * Reserved2 are 0. Events in EventMask may be armed later. ChannelList holds ChannelCount
 * channel numbers (a channel may appear more than once). Configuring again replaces the
 * configuration, empties the ring and clears the armed and fired bits.
 * Needs a buffer allocated and the input not running (else KX_ERR_BAD_STATE).
 * KX_ERR_BAD_ARGUMENT: Reserved1/2 not 0, an unknown ConfigWord, ChannelCount outside 1 to
 * KX_MAX_CHANNELS, a channel number the inputs lack, EventMask outside KX_EVENT_ALL.
 * KX_ERR_SIZE: ChannelCount other than the buffer's. KX_ERR_RATE: a divider outside its
 * limits, or scans too fast for the converter. */
uint32_t KxConfigureInput(uint32_t hAdapter, int32_t* LastError, uint32_t ConfigWord,
                          uint32_t Reserved1, uint32_t Reserved2, int32_t AdapterDivider,
                          int32_t ScanDivider, uint32_t EventMask, int32_t ChannelCount,
                          const uint32_t* ChannelList);

/* Opens the adapter's event handle (a non-blocking, close-on-exec eventfd) into
 * *hDriverEvent. Fails (result 0, *hDriverEvent unchanged) on a null pointer, a bad handle,
 * an event handle already open, or when the system refuses a descriptor. Bits that fired
 * before signal the new handle at once. */
uint32_t KxEventOpen(uint32_t hAdapter, KxEventHandle* hDriverEvent);

/* Releases the event handle; sets *hDriverEvent to KX_NO_EVENT. Fails on a null pointer, a
 * bad handle, or when *hDriverEvent is not the adapter's open event handle (so a second
 * close fails). Armed and fired bits stay as they are. */
uint32_t KxEventClose(uint32_t hAdapter, KxEventHandle* hDriverEvent);

/* Arms the given event bits: when one fires, the event handle is signalled. A bit fires once
 * per arming (see "Event bits"). Needs a configured input (KX_ERR_BAD_STATE before);
 * KX_ERR_BAD_ARGUMENT for bits outside the configured EventMask. Works with or without an
 * event handle open. */
uint32_t KxArmEvents(uint32_t hAdapter, int32_t* LastError, uint32_t Section, uint32_t Bits);

/* Disarms the given event bits, in any state. KX_ERR_BAD_ARGUMENT for bits outside
 * KX_EVENT_ALL. */
uint32_t KxDisarmEvents(uint32_t hAdapter, int32_t* LastError, uint32_t Section, uint32_t Mask);

/* Reports in *Events the bits that fired since the last call (0 if none), clears them and
 * resets the event handle, so that a poll wakes again only for a bit that fires later. */
uint32_t KxGetEvents(uint32_t hAdapter, int32_t* LastError, uint32_t Section, uint32_t* Events);

/* Starts the acquisition: empties the ring, forgets a previous run's fired frame and overrun
 * bits, numbers frames from 0 again and starts the adapter's clock thread; the first frame
 * is ready one frame period later. Armed bits stay armed. Needs the input
 * configured or stopped (KX_ERR_BAD_STATE otherwise: before configuring, or running).
 * KX_ERR_SYSTEM when no thread can be started. */
uint32_t KxStartInput(uint32_t hAdapter, int32_t* LastError);

/* Stops the acquisition and waits for the clock thread to end. Frames still in the ring
 * can be taken until the next start, configuration or reset. Needs the input running
 * (KX_ERR_BAD_STATE otherwise). */
uint32_t KxStopInput(uint32_t hAdapter, int32_t* LastError);

/* Returns to the idle state after KxStopInput (before the buffer is freed): drops the
 * configuration, empties the ring and clears the armed and fired bits; the raw buffer stays.
 * Needs the input prepared and not running (KX_ERR_BAD_STATE otherwise). */
uint32_t KxResetInput(uint32_t hAdapter, int32_t* LastError);

/* Takes the oldest ready frame and places its samples at the start of the raw buffer.
 * *ScanCount is the number of scans in it: the frame's ScansPerFrame, or MaxScans when that
 * is less (the rest of the frame is dropped). *FrameInfo is the frame's sequence number, 0
 * for the first frame after KxStartInput. Needs the input running or stopped
 * (KX_ERR_BAD_STATE otherwise). KX_ERR_BAD_ARGUMENT for MaxScans < 1, KX_ERR_SIZE when
 * MaxScans exceeds the buffer's frame size, KX_ERR_NO_FRAME when no frame is ready. */
uint32_t KxGetFrame(uint32_t hAdapter, int32_t* LastError, int32_t MaxScans, uint32_t* FrameInfo,
                    int32_t* ScanCount);

/* Converts ValueCount raw samples from the start of RawBuffer into volts, for the input range
 * that ConfigWord selects (see ConfigWord above for the exact mapping). ValueCount 0 converts
 * nothing and succeeds. Fails (result 0, Volts untouched) on a null pointer, a bad handle,
 * a RawBuffer that is not the adapter's raw buffer, an unknown ConfigWord, or a ValueCount
 * below 0 or beyond the raw buffer's FrameCount x ScansPerFrame x ChannelCount samples. */
uint32_t KxConvertToVolts(uint32_t hAdapter, uint32_t ConfigWord, const void* RawBuffer,
                          double* Volts, int32_t ValueCount);

#ifdef __cplusplus
}
#endif

#endif
