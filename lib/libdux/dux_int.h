// What the parts of libdux share inside the library: record checks, the intrusive lists,
// the message callback's checks and the operations the environment code calls.
#pragma once

#include <stdint.h>
#include <stdlib.h>

#include "dux/dux.h"
#include "zeltrop/zas.h"

// A record pointer and its magic, as every operation checks them on entry.
#define DUX_CHECK_OBJ(obj, magic) ZAS_check_obj(obj, magic)
// The message callback is mandatory everywhere.
#define DUX_CHECK_MSG(msg) ZAS_check_nonzero(msg)

namespace dux {

// Memory exhaustion while building records is a broken invariant, not a reported failure.
void *alloc_zeroed(size_t size, const char *what);
char *copy_string(const char *s);

template <class Head>
void list_init(Head &head)
{
	head.first = nullptr;
	head.last = &head.first;
}

template <class Head, class T, class Link>
void list_append(Head &head, T *elem, Link T::*link)
{
	if (head.last == nullptr)
		list_init(head);
	(elem->*link).next = nullptr;
	(elem->*link).prev = head.last;
	*head.last = elem;
	head.last = &(elem->*link).next;
}

template <class Head, class T, class Link>
void list_remove(Head &head, T *elem, Link T::*link)
{
	T *next = (elem->*link).next;
	if (next != nullptr)
		(next->*link).prev = (elem->*link).prev;
	else
		head.last = (elem->*link).prev;
	*(elem->*link).prev = next;
	(elem->*link).next = nullptr;
	(elem->*link).prev = nullptr;
}

}  // namespace dux

// Environment validation before open or create: 0, or -1 after reporting the first
// problem.
int env_validate(dux_msg_f *msg, void *priv, const dux_env *env);
// 1 when the environment is degradable and its cache lists a component.
int env_degraded(const dux_env *env);

// The lock file "DUX.lck" in the directory `dirfd`, created if missing and held with an
// exclusive non-blocking flock; -1 with errno when it cannot be taken.
int zfl_openat(int dirfd, const char *name, int flags, int mode);

// The degradable-cache state of a degradable environment.
dux_das *da_state_new(void);
void da_state_free(dux_das **das);
