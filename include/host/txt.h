/* A text slice: the bytes from `b` up to (not including) `e`. */
#ifndef HOST_TXT_H
#define HOST_TXT_H

typedef struct {
	const char *b;
	const char *e;
} txt;

#endif
