// SPDX-License-Identifier: MIT
#ifndef STANDIN_LINUX_MUTEX_H
#define STANDIN_LINUX_MUTEX_H

#include <standin/base.h>
#include <pthread.h>

// Puts the kernel's mutex calls on top of a pthread mutex; mutex_init passes the text of its
// argument as the name, so &s->lock is named "&s->lock".
struct mutex {
	pthread_mutex_t lock;
	const char *name;
	int initialised;
};

STANDIN_BEGIN_DECLS
void __mutex_init(struct mutex *lock, const char *name, void *key);
void mutex_lock(struct mutex *lock);
void mutex_unlock(struct mutex *lock);
void mutex_destroy(struct mutex *lock);
STANDIN_END_DECLS

#define mutex_init(mutex) __mutex_init((mutex), #mutex, NULL)

#endif
