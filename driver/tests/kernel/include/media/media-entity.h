// SPDX-License-Identifier: MIT
#ifndef STANDIN_MEDIA_ENTITY_H
#define STANDIN_MEDIA_ENTITY_H

#include <standin/base.h>
#include <linux/types.h>
#include <linux/media.h>

struct media_entity;

struct media_pad {
	struct media_entity *entity;
	u16 index;
	unsigned long flags;
};

struct media_entity {
	const char *name;
	u32 function;
	u16 num_pads;
	struct media_pad *pads;
};

STANDIN_BEGIN_DECLS
int media_entity_pads_init(struct media_entity *entity, u16 num_pads,
			   struct media_pad *pads);
/* Empty in the kernel; recorded here so that the unwinding can be checked. */
void media_entity_cleanup(struct media_entity *entity);
STANDIN_END_DECLS

#endif
