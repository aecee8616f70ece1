// String buffer: the members the storage tools carry (ZSB_putc and ZSB_indent serve the
// assertion reporter there).
#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "zeltrop/zas.h"
#include "zeltrop/zsb.h"

namespace {

// Builds text in a buffer that is either fixed or growable, supplied by the caller or allocated
// here. Appending calls check the struct, write pending indentation, make room through ZSB_extend,
// then copy or format at s_len. A failed append leaves its errno value in s_error, and later
// appends return -1 until ZSB_clear. ZSB_finish terminates the text and closes the buffer to
// appends; ZSB_data insists on that step having been taken. Two flags record whether the buffer
// and the struct came from malloc, and ZSB_delete frees by them.
constexpr ssize_t kPageRound = 4096;
constexpr ssize_t kSmallest = 16;

// Misuse reports name these helpers, not the caller.
void zsb_assert_integrity(const zsb *s)
{
	if (s == nullptr)
		ZAS_Fail("_assert_ZSB_integrity", ZAS_FILE, __LINE__, "s != ((void *)0)",
			 ZAS_ASSERT);
	if (s->magic != ZSB_MAGIC)
		ZAS_Fail_Dump("_assert_ZSB_integrity", ZAS_FILE, __LINE__, "s->magic == 0x4a82dd8a",
			      s, ZAS_ASSERT);
	if (s->s_buf == nullptr)
		ZAS_Fail_Dump("_assert_ZSB_integrity", ZAS_FILE, __LINE__,
			      "s->s_buf != ((void *)0)", s, ZAS_ASSERT);
	// Strictly less, so there is room for the closing NUL at s_buf[s_len].
	if (!(s->s_len < s->s_size))
		ZAS_Fail_Dump("_assert_ZSB_integrity", ZAS_FILE, __LINE__, "s->s_len < s->s_size",
			      s, ZAS_ASSERT);
}

// `state` is 0 for a buffer still being written, or ZSB_FINISHED for one that must be closed.
void zsb_assert_state(const zsb *s, int state)
{
	if ((s->s_flags & ZSB_FINISHED) != state)
		ZAS_Fail_Dump("_assert_ZSB_state", ZAS_FILE, __LINE__,
			      "(s->s_flags & 0x00020000) == state", s, ZAS_ASSERT);
}

// Small buffers double from 16 bytes, large ones grow by whole pages.
ssize_t zsb_roundup(ssize_t size)
{
	ssize_t newsize;

	// 5000 becomes 8192 and 4096 stays as it is; below a page, 100 goes 16, 32, 64, 128.
	if (size >= kPageRound) {
		newsize =
		    (ssize_t)(((size_t)size + (size_t)kPageRound - 1) & ~(size_t)(kPageRound - 1));
		if (!(newsize >= size))
			ZAS_Fail(__func__, ZAS_FILE, __LINE__, "newsize >= size", ZAS_ASSERT);
		return newsize;
	}
	newsize = kSmallest;
	while (newsize < size)
		newsize *= 2;
	return newsize;
}

// Room for text, with one byte held back for the NUL: size 16 and length 10 leave 5.
ssize_t zsb_free(const zsb *s)
{
	return s->s_size - s->s_len - 1;
}

// Writes the indentation when a line starts; a buffer that cannot take it fails.
void zsb_put_indent(zsb *s)
{
	if (s->s_indent <= 0 || s->s_error != 0)
		return;
	// Only an empty buffer or one that ends in a newline is at the start of a line.
	if (s->s_len != 0 && s->s_buf[s->s_len - 1] != '\n')
		return;
	if (s->s_indent > zsb_free(s) && ZSB_extend(s, s->s_indent) < 0) {
		s->s_error = ENOMEM;
		return;
	}
	memset(s->s_buf + s->s_len, ' ', (size_t)s->s_indent);
	s->s_len += s->s_indent;
}

}  // namespace

// Sets up a struct the caller provides. A growable buffer without storage gets a rounded size, so
// length 0 allocates 16 bytes; a fixed one needs at least 2, for one character and the NUL. Caller
// storage keeps its given length and is not marked for freeing.
zsb *ZSB_newbuf(zsb *s, char *buf, int length, int flags)
{
	if (!(length >= 0))
		ZAS_Fail(__func__, ZAS_FILE, __LINE__, "length >= 0", ZAS_ASSERT);
	if (!((flags & ~ZSB_USRFLAGMSK) == 0))
		ZAS_Fail(__func__, ZAS_FILE, __LINE__, "(flags & ~0x0000ffff) == 0", ZAS_ASSERT);
	memset(s, 0, sizeof *s);
	s->magic = ZSB_MAGIC;
	s->s_buf = buf;
	s->s_size = length;
	s->s_flags = flags;
	s->s_indent = 0;
	if (flags & ZSB_GROWABLE) {
		if (buf == nullptr)
			s->s_size = zsb_roundup(length);
	} else if (!(s->s_size > 1)) {
		ZAS_Fail(__func__, ZAS_FILE, __LINE__, "s->s_size > 1", ZAS_ASSERT);
	}
	if (s->s_buf == nullptr) {
		s->s_buf = static_cast<char *>(malloc((size_t)s->s_size));
		if (s->s_buf == nullptr)
			return nullptr;
		s->s_flags |= ZSB_DYNAMIC;
	}
	return s;
}

zsb *ZSB_new(zsb *s, char *buf, int length, int flags)
{
	if (!(length >= 0))
		ZAS_Fail(__func__, ZAS_FILE, __LINE__, "length >= 0", ZAS_ASSERT);
	if (!((flags & ~ZSB_USRFLAGMSK) == 0))
		ZAS_Fail(__func__, ZAS_FILE, __LINE__, "(flags & ~0x0000ffff) == 0", ZAS_ASSERT);
	if (s != nullptr)
		return ZSB_newbuf(s, buf, length, flags);
	s = static_cast<zsb *>(malloc(sizeof *s));
	if (s == nullptr)
		return nullptr;
	if (ZSB_newbuf(s, buf, length, flags) == nullptr) {
		free(s);
		return nullptr;
	}
	// Set only now, because ZSB_newbuf clears the struct and assigns the flags afresh.
	s->s_flags |= ZSB_DYNSTRUCT;
	return s;
}

// Grows the buffer by at least `addlen` bytes: size 16 plus 5 wants 21 and gets 32. On failure it
// returns -1 with the old buffer intact, and the caller sets s_error. Success may move s_buf, so
// earlier pointers into it no longer hold.
int ZSB_extend(zsb *s, ssize_t addlen)
{
	ssize_t want;
	ssize_t newsize;
	char *nbuf;

	zsb_assert_integrity(s);
	if (!(s->s_flags & ZSB_GROWABLE))
		return -1;
	if (__builtin_add_overflow(s->s_size, addlen, &want))
		ZAS_Fail("zsb_roundup", ZAS_FILE, __LINE__, "newsize >= size", ZAS_ASSERT);
	newsize = zsb_roundup(want);
	if (s->s_flags & ZSB_DYNAMIC) {
		nbuf = static_cast<char *>(realloc(s->s_buf, (size_t)newsize));
	} else {
		// Caller storage cannot go to realloc. The text moves to a heap copy, the caller keeps the
		// old block, and ZSB_DYNAMIC makes ZSB_delete free the new one.
		nbuf = static_cast<char *>(malloc((size_t)newsize));
		if (nbuf != nullptr)
			memcpy(nbuf, s->s_buf, (size_t)s->s_size);
	}
	if (nbuf == nullptr)
		return -1;
	s->s_buf = nbuf;
	s->s_size = newsize;
	s->s_flags |= ZSB_DYNAMIC;
	return 0;
}

int ZSB_bcat(zsb *s, const void *buf, ssize_t len)
{
	zsb_assert_integrity(s);
	zsb_assert_state(s, 0);
	if (!(len >= 0))
		ZAS_Fail(__func__, ZAS_FILE, __LINE__, "len >= 0", ZAS_ASSERT);
	if (s->s_error != 0)
		return -1;
	if (len == 0)
		return 0;
	zsb_put_indent(s);
	if (s->s_error != 0)
		return -1;
	// Measured after the indentation has gone in, since that uses up room too.
	if (len > zsb_free(s) && ZSB_extend(s, len - zsb_free(s)) < 0) {
		s->s_error = ENOMEM;
		return -1;
	}
	memcpy(s->s_buf + s->s_len, buf, (size_t)len);
	s->s_len += len;
	return 0;
}

int ZSB_cat(zsb *s, const char *str)
{
	const char *nl;

	zsb_assert_integrity(s);
	zsb_assert_state(s, 0);
	if (str == nullptr)
		ZAS_Fail(__func__, ZAS_FILE, __LINE__, "str != ((void *)0)", ZAS_ASSERT);
	if (s->s_indent == 0)
		return ZSB_bcat(s, str, (ssize_t)strlen(str));
	// Line by line, so that every line that starts gets its indentation.
	while ((nl = strchr(str, '\n')) != nullptr) {
		// The newline goes with its line, so the next call finds a line start. With indent 2,
		// "a\nb" in an empty buffer becomes "  a\n  b".
		if (ZSB_bcat(s, str, nl - str + 1) < 0)
			return -1;
		str = nl + 1;
	}
	if (*str == '\0')
		return 0;
	return ZSB_bcat(s, str, (ssize_t)strlen(str));
}

// Indents only before the formatted text; newlines inside it get no indentation of their own.
int ZSB_vprintf(zsb *s, const char *fmt, va_list ap)
{
	ssize_t room;
	int len;
	va_list aq;

	zsb_assert_integrity(s);
	zsb_assert_state(s, 0);
	if (fmt == nullptr)
		ZAS_Fail(__func__, ZAS_FILE, __LINE__, "fmt != ((void *)0)", ZAS_ASSERT);
	if (s->s_error != 0)
		return -1;
	zsb_put_indent(s);
	if (s->s_error != 0)
		return -1;
	for (;;) {
		room = zsb_free(s);
		// Each pass needs a fresh copy, because vsnprintf uses up the argument list and a longer
		// result is formatted again after growing.
		va_copy(aq, ap);
		len = vsnprintf(s->s_buf + s->s_len, (size_t)room + 1, fmt, aq);
		va_end(aq);
		if (len < 0) {
			s->s_error = errno != 0 ? errno : EINVAL;
			return -1;
		}
		if (len > room && ZSB_extend(s, len - room) == 0)
			continue;
		break;
	}
	// When the buffer could not grow, the part that fitted is kept: room 10 and length 15 advance
	// s_len by 10, and the call fails with ENOMEM.
	s->s_len += len < room ? len : room;
	if (len > room)
		s->s_error = ENOMEM;
	else if (!(s->s_flags & ZSB_GROWABLE) && zsb_free(s) == 0)
		s->s_error = ENOMEM;
	return s->s_error != 0 ? -1 : 0;
}

int ZSB_printf(zsb *s, const char *fmt, ...)
{
	va_list ap;
	int r;

	va_start(ap, fmt);
	r = ZSB_vprintf(s, fmt, ap);
	va_end(ap);
	return r;
}

int ZSB_putc(zsb *s, int c)
{
	zsb_assert_integrity(s);
	zsb_assert_state(s, 0);
	if (s->s_error != 0)
		return -1;
	zsb_put_indent(s);
	if (s->s_error != 0)
		return -1;
	if (zsb_free(s) < 1 && ZSB_extend(s, 1) < 0) {
		s->s_error = ENOMEM;
		return -1;
	}
	s->s_buf[s->s_len++] = (char)c;
	return 0;
}

int ZSB_indent(zsb *s, int delta)
{
	zsb_assert_integrity(s);
	// The indentation stays unchanged on refusal, but the error sticks and stops later appends.
	if (s->s_indent + delta < 0) {
		s->s_error = EINVAL;
		return -1;
	}
	s->s_indent += delta;
	return 0;
}

// Closes the buffer even when an append failed earlier; the stored error comes back as -1 and in
// errno, which is set to 0 on success.
int ZSB_finish(zsb *s)
{
	zsb_assert_integrity(s);
	zsb_assert_state(s, 0);
	s->s_buf[s->s_len] = '\0';
	s->s_flags |= ZSB_FINISHED;
	errno = s->s_error;
	return s->s_error != 0 ? -1 : 0;
}

char *ZSB_data(const zsb *s)
{
	zsb_assert_integrity(s);
	zsb_assert_state(s, ZSB_FINISHED);
	return s->s_buf;
}

ssize_t ZSB_len(const zsb *s)
{
	zsb_assert_integrity(s);
	if (s->s_error != 0)
		return -1;
	return s->s_len;
}

// Reopens a finished or failed buffer for new text, keeping its storage and grown size.
void ZSB_clear(zsb *s)
{
	zsb_assert_integrity(s);
	s->s_len = 0;
	s->s_error = 0;
	s->s_indent = 0;
	s->s_flags &= ~ZSB_FINISHED;
}

void ZSB_delete(zsb *s)
{
	int own_struct;

	zsb_assert_integrity(s);
	// Read before the memset wipes the flags. The wipe also clears the magic, so a caller's struct
	// fails the integrity check if used again without set-up.
	own_struct = s->s_flags & ZSB_DYNSTRUCT;
	if (s->s_flags & ZSB_DYNAMIC)
		free(s->s_buf);
	memset(s, 0, sizeof *s);
	if (own_struct)
		free(s);
}

void ZSB_destroy(zsb **s)
{
	if (s == nullptr)
		ZAS_Fail(__func__, ZAS_FILE, __LINE__, "(s) != 0", ZAS_ASSERT);
	ZSB_delete(*s);
	*s = nullptr;
}
