/* The intrusive lists of the DUX3 records: a head keeps the first element and the address
 * of the last link's `next`, so appending is constant time. */
#ifndef DUX_DUX_LIST_H
#define DUX_DUX_LIST_H

#define DUX_LIST(type)                                                                             \
	struct {                                                                                   \
		struct type *first;                                                                \
		struct type **last;                                                                \
	}
#define DUX_LINK(type)                                                                             \
	struct {                                                                                   \
		struct type *next;                                                                 \
		struct type **prev;                                                                \
	}

#endif
