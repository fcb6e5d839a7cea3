// SPDX-License-Identifier: GPL-3.0-or-later
/*
 * Test-only introspection of the demo board library: what it holds right now. Not part of
 * the driver interface (the program never binds it); tests look it up with dlsym to check
 * that closing releases everything.
 */
#ifndef KX_DEMO_USAGE_H
#define KX_DEMO_USAGE_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct KxDemoUsage {
  uint32_t Drivers;       /* open driver handles */
  uint32_t Adapters;      /* open adapter handles */
  uint32_t ClockThreads;  /* clock threads started and not yet joined */
  uint32_t EventHandles;  /* open event descriptors */
  uint32_t RawBuffers;    /* allocated raw buffers (each with its ring) */
} KxDemoUsage;

/* Fills *Usage; 0 when Usage is null. */
uint32_t KxDemoGetUsage(KxDemoUsage* Usage);

#ifdef __cplusplus
}
#endif

#endif
