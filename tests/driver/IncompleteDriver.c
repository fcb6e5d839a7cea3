// SPDX-License-Identifier: GPL-3.0-or-later
/* A driver library with nineteen of the twenty functions: KxConvertToVolts is missing. Every
 * function it has succeeds, so a loader that took it anyway would be caught using it. */
#include "kestrix32.h"

// Each function here casts its arguments to void and returns 1, so a call reads and writes nothing
// the caller passed, and the order of calls makes no difference. The functions share no state.
// That constant is what gives use of this library away: CallsThatDidSomething in the loader test
// records a name as soon as a result is nonzero, even when its markers are intact.
uint32_t KxDriverOpen(uint32_t* h, int32_t* e, uint32_t* n) { (void)h; (void)e; (void)n; return 1; }
uint32_t KxDriverClose(uint32_t h, int32_t* e) { (void)h; (void)e; return 1; }
uint32_t KxAdapterOpen(uint32_t i, int32_t* e, uint32_t* h) { (void)i; (void)e; (void)h; return 1; }
uint32_t KxAdapterClose(uint32_t h, int32_t* e) { (void)h; (void)e; return 1; }
uint32_t KxGetAdapterInfo(uint32_t i, int32_t* e, void* info) { (void)i; (void)e; (void)info; return 1; }
uint32_t KxReserveInput(uint32_t h, int32_t* e, uint32_t s, uint32_t r) {
  (void)h; (void)e; (void)s; (void)r;
  return 1;
}
uint32_t KxInitInput(uint32_t h, int32_t* e) { (void)h; (void)e; return 1; }
// The result is 1 although *raw is never set, so a caller that believed it would go on with
// whatever pointer it held before; in the loader test that is still &u1.
uint32_t KxBufferAlloc(uint32_t h, int32_t* e, void** raw, int32_t f, int32_t s, int32_t c,
                       uint32_t sec, uint32_t k) {
  (void)h; (void)e; (void)raw; (void)f; (void)s; (void)c; (void)sec; (void)k;
  return 1;
}
uint32_t KxBufferFree(uint32_t h, int32_t* e, uint32_t s, void* raw) {
  (void)h; (void)e; (void)s; (void)raw;
  return 1;
}
uint32_t KxConfigureInput(uint32_t h, int32_t* e, uint32_t cfg, uint32_t r1, uint32_t r2,
                          int32_t ad, int32_t sd, uint32_t mask, int32_t c, const uint32_t* list) {
  (void)h; (void)e; (void)cfg; (void)r1; (void)r2; (void)ad; (void)sd; (void)mask; (void)c;
  (void)list;
  return 1;
}
// The handle behind ev keeps its old value, 4242 in the loader test, so only the returned 1 shows
// that this ran.
uint32_t KxEventOpen(uint32_t h, KxEventHandle* ev) { (void)h; (void)ev; return 1; }
uint32_t KxEventClose(uint32_t h, KxEventHandle* ev) { (void)h; (void)ev; return 1; }
uint32_t KxArmEvents(uint32_t h, int32_t* e, uint32_t s, uint32_t b) {
  (void)h; (void)e; (void)s; (void)b;
  return 1;
}
uint32_t KxDisarmEvents(uint32_t h, int32_t* e, uint32_t s, uint32_t m) {
  (void)h; (void)e; (void)s; (void)m;
  return 1;
}
uint32_t KxGetEvents(uint32_t h, int32_t* e, uint32_t s, uint32_t* ev) {
  (void)h; (void)e; (void)s; (void)ev;
  return 1;
}
uint32_t KxStartInput(uint32_t h, int32_t* e) { (void)h; (void)e; return 1; }
uint32_t KxStopInput(uint32_t h, int32_t* e) { (void)h; (void)e; return 1; }
uint32_t KxResetInput(uint32_t h, int32_t* e) { (void)h; (void)e; return 1; }
// Neither info nor n is filled in, so a count read after this call is the caller's own earlier
// value.
uint32_t KxGetFrame(uint32_t h, int32_t* e, int32_t m, uint32_t* info, int32_t* n) {
  (void)h; (void)e; (void)m; (void)info; (void)n;
  return 1;
}
