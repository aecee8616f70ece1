/* Common definitions of the public C interfaces. */
#ifndef ZELTROP_ZDEFS_H
#define ZELTROP_ZDEFS_H

/* Marks a symbol that a deliverable exports; everything else is hidden. */
#define ZT_API __attribute__((visibility("default")))

#ifdef __cplusplus
#define ZT_BEGIN_DECLS extern "C" {
#define ZT_END_DECLS }
#else
#define ZT_BEGIN_DECLS
#define ZT_END_DECLS
#endif

#define ZT_NORETURN __attribute__((noreturn))
#define ZT_PRINTF(f, a) __attribute__((format(printf, f, a)))

#define ZT_STR_(x) #x
#define ZT_STR(x) ZT_STR_(x)

#endif
