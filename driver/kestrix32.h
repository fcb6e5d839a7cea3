/*
 * C interface of the board driver library, libkestrix32.so.
 *
 * Conventions every function follows:
 *  - The result is a 32-bit value: nonzero on success, 0 on failure.
 *  - Functions with a `LastError` out-parameter write the driver's error code there
 *    (KX_OK on success, one of the KX_ERR_* codes below on failure). A null `LastError`
 *    makes the call fail with result 0 and writes nothing.
 *  - `Section` selects a part of the adapter; 1 is the analog input, the only section used.
 *  - Handles are 32-bit values; 0 is never a valid adapter or driver handle.
 *  - The driver's event handle is a file descriptor that becomes readable (POLLIN) when an
 *    armed event bit fires; callers only poll it, never read or close it themselves.
 *    KX_NO_EVENT stands for "no event handle".
 *  - A failing call leaves the caller's out-parameters other than `LastError` unchanged.
 */
#ifndef KESTRIX32_H
#define KESTRIX32_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef int32_t KxEventHandle;
#define KX_NO_EVENT ((KxEventHandle)-1)

/* Size of the record KxGetAdapterInfo fills, and where the adapter's rate sits in it. */
#define KX_ADAPTER_INFO_SIZE 1560
#define KX_ADAPTER_INFO_RATE_OFFSET 244

#define KX_SECTION_AIN 1u

/* Event bits. */
#define KX_EVENT_FRAME_READY 0x20u     /* a frame can be taken with KxGetFrame */
#define KX_EVENT_AUX 0x100u            /* informational; no effect of its own */
#define KX_EVENT_OVERRUN 0x4000u       /* the raw buffer was full; acquisition halted */
#define KX_EVENT_HALTED 0x10000u       /* acquisition halted by the adapter */
#define KX_EVENT_FAULT 0x20000u        /* adapter fault; acquisition halted */
#define KX_EVENT_ALL 0xFFFFFu

/* Error codes written into LastError. */
#define KX_OK 0
#define KX_ERR_NULL_POINTER (-1)   /* a required pointer argument is null */
#define KX_ERR_BAD_HANDLE (-2)     /* unknown or closed driver/adapter handle */
#define KX_ERR_BAD_STATE (-3)      /* the call is out of order (e.g. start before configure) */
#define KX_ERR_BAD_ARGUMENT (-4)   /* a value is out of range (section, count, divider...) */
#define KX_ERR_NO_ADAPTER (-5)     /* no adapter with that index */
#define KX_ERR_BUSY (-6)           /* already open, reserved or allocated */
#define KX_ERR_NO_MEMORY (-7)      /* an allocation failed */
#define KX_ERR_NO_FRAME (-8)       /* no frame is ready */
#define KX_ERR_SIZE (-9)           /* a request exceeds the buffer */
#define KX_ERR_SYSTEM (-10)        /* an operating-system call failed */

/* Opens the driver. Success: *hDriver is a driver handle, *AdapterCount the number of
 * adapters present (may be 0). */
uint32_t KxDriverOpen(uint32_t* hDriver, int32_t* LastError, uint32_t* AdapterCount);

/* Closes a driver handle, releasing whatever is still open under it. */
uint32_t KxDriverClose(uint32_t hDriver, int32_t* LastError);

/* Opens adapter AdapterIndex (needs an open driver). Success: *hAdapter is its handle. */
uint32_t KxAdapterOpen(uint32_t AdapterIndex, int32_t* LastError, uint32_t* hAdapter);

/* Closes an adapter handle, releasing everything it holds (input, buffer, event, threads). */
uint32_t KxAdapterClose(uint32_t hAdapter, int32_t* LastError);

/* Fills KX_ADAPTER_INFO_SIZE bytes at AdapterInfo. The 32-bit unsigned at byte offset
 * KX_ADAPTER_INFO_RATE_OFFSET is the adapter's rate in hertz. */
uint32_t KxGetAdapterInfo(uint32_t AdapterIndex, int32_t* LastError, void* AdapterInfo);

/* Reserve = 1 reserves the section for the caller, 0 releases it. */
uint32_t KxReserveInput(uint32_t hAdapter, int32_t* LastError, uint32_t Section, uint32_t Reserve);

/* Prepares the reserved input so that it can be configured. */
uint32_t KxInitInput(uint32_t hAdapter, int32_t* LastError);

/* Allocates the raw frame buffer: FrameCount frames of ScansPerFrame scans of ChannelCount
 * 16-bit samples. Section and BufferKind are 1. Success: *RawBuffer points to it. */
uint32_t KxBufferAlloc(uint32_t hAdapter, int32_t* LastError, void** RawBuffer, int32_t FrameCount,
                       int32_t ScansPerFrame, int32_t ChannelCount, uint32_t Section,
                       uint32_t BufferKind);

/* Releases the raw buffer that KxBufferAlloc returned. */
uint32_t KxBufferFree(uint32_t hAdapter, int32_t* LastError, uint32_t Section, void* RawBuffer);

/* Configures the clocked input. Reserved1 and Reserved2 are 0. Scan rate is
 * base clock / (ScanDivider + 1); AdapterDivider paces the adapter's converter. Events in
 * EventMask may be armed later. ChannelList holds ChannelCount channel numbers. */
uint32_t KxConfigureInput(uint32_t hAdapter, int32_t* LastError, uint32_t ConfigWord,
                          uint32_t Reserved1, uint32_t Reserved2, int32_t AdapterDivider,
                          int32_t ScanDivider, uint32_t EventMask, int32_t ChannelCount,
                          const uint32_t* ChannelList);

/* Opens the adapter's event handle into *hDriverEvent. */
uint32_t KxEventOpen(uint32_t hAdapter, KxEventHandle* hDriverEvent);

/* Releases the event handle; sets *hDriverEvent to KX_NO_EVENT. */
uint32_t KxEventClose(uint32_t hAdapter, KxEventHandle* hDriverEvent);

/* Arms the given event bits: when one fires, the event handle is signalled. A bit fires once
 * per arming. */
uint32_t KxArmEvents(uint32_t hAdapter, int32_t* LastError, uint32_t Section, uint32_t Bits);

/* Disarms the given event bits. */
uint32_t KxDisarmEvents(uint32_t hAdapter, int32_t* LastError, uint32_t Section, uint32_t Mask);

/* Reports in *Events the bits that fired since the last call, clears them and resets the
 * event handle. */
uint32_t KxGetEvents(uint32_t hAdapter, int32_t* LastError, uint32_t Section, uint32_t* Events);

/* Starts and stops the acquisition. */
uint32_t KxStartInput(uint32_t hAdapter, int32_t* LastError);
uint32_t KxStopInput(uint32_t hAdapter, int32_t* LastError);

/* Returns to the idle state after KxStopInput (before the buffer is freed). */
uint32_t KxResetInput(uint32_t hAdapter, int32_t* LastError);

/* Takes the oldest ready frame and places its samples at the start of the raw buffer.
 * *ScanCount is the number of scans in it, at most MaxScans; *FrameInfo is a sequence number
 * of the driver's. Fails when MaxScans exceeds the buffer's frame size. */
uint32_t KxGetFrame(uint32_t hAdapter, int32_t* LastError, int32_t MaxScans, uint32_t* FrameInfo,
                    int32_t* ScanCount);

/* Converts ValueCount raw samples from the start of RawBuffer into volts, for the input range
 * that ConfigWord selects. */
uint32_t KxConvertToVolts(uint32_t hAdapter, uint32_t ConfigWord, const void* RawBuffer,
                          double* Volts, int32_t ValueCount);

#ifdef __cplusplus
}
#endif

#endif
