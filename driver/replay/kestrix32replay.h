// SPDX-License-Identifier: GPL-3.0-or-later
/*
 * The replay library: libkestrix32.so's twenty functions over one adapter whose frames come
 * from a recording instead of a converter, and these calls to choose the recording and move
 * through it. The program binds them with dlsym when it replays.
 *
 * The adapter is the demo board's (the same states, ring, events and checks), with these
 * differences: KxConvertToVolts gives the recording's own numbers exactly (the raw buffer's
 * codes are 0: a recording holds volts, which codes could only round); KxGetFrame's
 * FrameInfo is the frame's number in the file (not in the run); frames come at the
 * recording's rate times the speed, from the position on (a file has no deadline: a frame that
 * finds the ring full waits instead of halting the clock, at any speed, and the replay then
 * plays slower than asked; KxReplayGetSpeedReached says how fast); the recording's
 * end halts the clock with KX_EVENT_HALTED, and a recording that can no longer be read as it
 * was opened (it shrank, changed or went) with KX_EVENT_FAULT (KxReplayGetError says why).
 */
#ifndef KESTRIX32REPLAY_H
#define KESTRIX32REPLAY_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct KxReplayInfo {
  int32_t Channels;       /* 1 to 8 */
  int32_t ScansPerFrame;  /* the recording's frame size (its manifest's), else 1024 */
  double ScanRate;        /* scans a second, from the file (a CSV: its manifest's, else 34375) */
  uint64_t Scans;         /* whole scans in the file */
  uint64_t Frames;        /* frames, the last one possibly short */
} KxReplayInfo;

/* Opens Path for replay in place of the one open (nothing changes when it fails). Success:
 * *Info is its shape, the position frame 0, playing, at speed 1. Failure: 0, and Message
 * (MessageSize bytes, NUL-terminated, cut to fit) says why in one line. Refused (a message
 * saying so) while a run is in progress. */
uint32_t KxReplayOpen(const char* Path, KxReplayInfo* Info, char* Message, int32_t MessageSize);

/* Playing (1) or paused (0): paused, no frame comes until playing again. */
uint32_t KxReplaySetPlaying(int32_t Playing);

/* Speed: a factor from 0.25 to 16 of the recording's rate, or 0 for as fast as the frames are
 * taken. Fails for anything else. */
uint32_t KxReplaySetSpeed(double Speed);

/* The next frame played is Frame (at most Frames: the end). As fast as possible, the frames
 * already waiting in the ring (at most four) are still handed out first. */
uint32_t KxReplaySeek(uint64_t Frame);

/* The position: the frame after the last one KxGetFrame handed out (Frames once the end was
 * reached), where the next run starts. Frames read but not taken when a run stops are read
 * again by the next. */
uint32_t KxReplayGetPosition(uint64_t* Frame);

/* The number in the file of the frame KxGetFrame handed out last, whole: its FrameInfo holds
 * only the low 32 bits, which a long file's frames outgrow. */
uint32_t KxReplayGetFrameTaken(uint64_t* Frame);

/* How fast the replay played over the last second or so, as a factor of the file's rate (the
 * scans KxGetFrame handed out a second, divided by the rate): below the speed set when frames
 * are taken slower than that; at speed 0, how fast they are taken. 0 (and *Speed as it was)
 * when there is nothing to tell: no run, paused, or less than a quarter second since the run
 * began or since the first frame taken after a change of position, speed or playing. */
uint32_t KxReplayGetSpeedReached(double* Speed);

/* Why the last run ended with KX_EVENT_FAULT, NUL-terminated, cut to MessageSize bytes. */
uint32_t KxReplayGetError(char* Message, int32_t MessageSize);

#ifdef __cplusplus
}
#endif

#endif
