// SPDX-License-Identifier: GPL-3.0-or-later
/* A driver library whose loading waits for the test: its constructor says so on standard
 * output, then waits until one byte arrives through the FIFO named by KX_SLOW_DRIVER_GATE. A
 * test sends its signal and only then opens the gate, so the program is caught half-way
 * through its start-up, every time. It offers no driver functions. */
#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

__attribute__((constructor)) static void SlowLoad(void) {
  static const char line[] = "driver loading\n";
  const char* gate = getenv("KX_SLOW_DRIVER_GATE");
  if (gate == NULL || write(1, line, sizeof line - 1) < 0) return;
  const int fd = open(gate, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return;
  char byte;
  (void)!read(fd, &byte, 1);
  close(fd);
}
