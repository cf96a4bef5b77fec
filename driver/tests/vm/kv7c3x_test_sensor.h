/* SPDX-License-Identifier: GPL-2.0 */
/*
 * The simulated sensor's picture, as the test bridge (its receiver) gets it:
 * while the sensor streams (register 0x5d = 0xff), the sensor calls the
 * attached sink once a frame, at the frame interval its registers give
 * (line length 794 pixels at 24 Mpixel/s, frame length in 0x29/0x28), and
 * the sink has the frame rendered into its buffer.
 */
#ifndef KV7C3X_TEST_SENSOR_H
#define KV7C3X_TEST_SENSOR_H

#include <linux/types.h>

#define KV7C3X_TEST_WIDTH	640
#define KV7C3X_TEST_HEIGHT	480
/* SBGGR10: one little-endian 16-bit word a pixel, 10 bits used */
#define KV7C3X_TEST_BPL		(KV7C3X_TEST_WIDTH * 2)
#define KV7C3X_TEST_FRAME_SIZE	(KV7C3X_TEST_BPL * KV7C3X_TEST_HEIGHT)

struct kv7c3x_test_sink {
	/* a frame starts: called from the sensor's frame thread */
	void (*frame)(struct kv7c3x_test_sink *sink);
};

/* At most one sink; detach waits for a frame call in progress. */
int kv7c3x_test_sensor_attach(struct kv7c3x_test_sink *sink);
void kv7c3x_test_sensor_detach(struct kv7c3x_test_sink *sink);

/*
 * Renders the current frame into dst (KV7C3X_TEST_FRAME_SIZE bytes) from
 * the registers: test pattern on (0x4a bit 7): eight vertical colour bars
 * of 80 pixels (white, yellow, cyan, green, magenta, red, blue, black, each
 * Bayer sample 1023 or 0); off: a flat picture of level
 * exposure (0x6b/0x6c) x gain (0x6a) / 16, at most 1023.
 */
void kv7c3x_test_sensor_fill(void *dst);

#endif
