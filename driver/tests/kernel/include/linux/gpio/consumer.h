// SPDX-License-Identifier: MIT
#ifndef STANDIN_LINUX_GPIO_CONSUMER_H
#define STANDIN_LINUX_GPIO_CONSUMER_H

#include <standin/base.h>

// Declares the GPIO calls and the flags that choose a line's direction and first level in one
// request.
struct device;
struct gpio_desc;

#define GPIOD_FLAGS_BIT_DIR_SET		BIT(0)
#define GPIOD_FLAGS_BIT_DIR_OUT		BIT(1)
#define GPIOD_FLAGS_BIT_DIR_VAL		BIT(2)

// Built from bits, so GPIOD_IN is 1, GPIOD_OUT_LOW 3 and GPIOD_OUT_HIGH 7, and one bit is enough
// to test for an output.
enum gpiod_flags {
	GPIOD_ASIS = 0,
	GPIOD_IN = GPIOD_FLAGS_BIT_DIR_SET,
	GPIOD_OUT_LOW = GPIOD_FLAGS_BIT_DIR_SET | GPIOD_FLAGS_BIT_DIR_OUT,
	GPIOD_OUT_HIGH = GPIOD_FLAGS_BIT_DIR_SET | GPIOD_FLAGS_BIT_DIR_OUT |
			 GPIOD_FLAGS_BIT_DIR_VAL,
};

STANDIN_BEGIN_DECLS
struct gpio_desc *devm_gpiod_get(struct device *dev, const char *con_id,
				 enum gpiod_flags flags);
void gpiod_set_value_cansleep(struct gpio_desc *desc, int value);
STANDIN_END_DECLS

#endif
