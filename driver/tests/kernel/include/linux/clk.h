// SPDX-License-Identifier: MIT
#ifndef STANDIN_LINUX_CLK_H
#define STANDIN_LINUX_CLK_H

#include <standin/base.h>

// Declares the clock calls and builds two paired helpers from them: enabling prepares first, and
// disabling undoes the steps in reverse.
struct clk;
struct device;

STANDIN_BEGIN_DECLS
struct clk *devm_clk_get(struct device *dev, const char *id);
int clk_set_rate(struct clk *clk, unsigned long rate);
unsigned long clk_get_rate(struct clk *clk);
int clk_prepare(struct clk *clk);
int clk_enable(struct clk *clk);
void clk_disable(struct clk *clk);
void clk_unprepare(struct clk *clk);
STANDIN_END_DECLS

/* As the kernel defines them. */
static inline int clk_prepare_enable(struct clk *clk)
{
	int ret;

	ret = clk_prepare(clk);
	if (ret)
		return ret;
	ret = clk_enable(clk);
	// Undo the prepare, so a caller that gets an error has nothing left to balance.
	if (ret)
		clk_unprepare(clk);

	return ret;
}

static inline void clk_disable_unprepare(struct clk *clk)
{
	clk_disable(clk);
	clk_unprepare(clk);
}

#endif
