// SPDX-License-Identifier: MIT
/* Opening the host's side of the camera's serial line (POSIX). */
#ifndef UART_SERIAL_PORT_H
#define UART_SERIAL_PORT_H

#ifdef __cplusplus
extern "C" {
#endif

/* Puts a terminal into the camera's line settings: 115200 baud, 8 data bits,
 * no parity, 1 stop bit, no flow control, raw. Returns 0, or -1 (errno set). */
int uart_serial_configure(int fd);

/* Opens a source for reading: "-" is standard input; a terminal is
 * configured as above; anything else is read as it is. Returns the
 * descriptor, or -1 (errno set). */
int uart_serial_open(const char *path);

#ifdef __cplusplus
}
#endif

#endif
