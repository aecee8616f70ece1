// The task workspace.
#include <climits>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstring>

#include "internal.h"
#include "zeltrop/zas.h"

namespace {

// Allocations start on a multiple of this, 8 on a 64-bit build; the masks in AlignUp work only
// because it is a power of two.
constexpr uintptr_t kAlign = sizeof(void *);

void CheckWs(const struct ws *ws)
{
	ZAS_check_obj(ws, WS_MAGIC);
}

// With kAlign 8, an address ending in binary 101 gets 8 - 5 = 3 bytes of padding. The outer mask
// turns the full step of an already aligned address, 8, into 0.
char *AlignUp(char *p)
{
	uintptr_t u = reinterpret_cast<uintptr_t>(p);
	return p + ((kAlign - (u & (kAlign - 1))) & (kAlign - 1));
}

}  // namespace

extern "C" {

void *WS_Alloc(struct ws *ws, unsigned bytes)
{
	CheckWs(ws);
	ZAS_assert_text(ws->r == nullptr, "no reservation open");
	char *p = AlignUp(ws->f);
	// Aligning can carry p past the end, so that is tested first: a negative e - p would turn into
	// a huge size_t and pass the size test.
	if (p > ws->e || static_cast<size_t>(ws->e - p) < bytes) {
		WS_MarkOverflow(ws);
		return nullptr;
	}
	ws->f = p + bytes;
	return p;
}

void *WS_Copy(struct ws *ws, const void *str, int len)
{
	CheckWs(ws);
	ZAS_check_nonzero(str);
	// A negative len means a C string, copied with its NUL; otherwise exactly len bytes are taken
	// and nothing is appended.
	size_t n = len < 0 ? strlen(static_cast<const char *>(str)) + 1 : static_cast<size_t>(len);
	if (n > UINT_MAX) {
		WS_MarkOverflow(ws);
		return nullptr;
	}
	void *p = WS_Alloc(ws, static_cast<unsigned>(n));
	if (p != nullptr)
		memcpy(p, str, n);
	return p;
}

char *WS_Printf(struct ws *ws, const char *fmt, ...)
{
	CheckWs(ws);
	ZAS_assert_text(ws->r == nullptr, "no reservation open");
	size_t room = static_cast<size_t>(ws->e - ws->f);
	va_list ap;
	va_start(ap, fmt);
	int n = vsnprintf(ws->f, room, fmt, ap);
	va_end(ap);
	// The count leaves out the NUL, so with 10 bytes of room 9 characters fit and 10 overflow.
	// Since f has not moved, the cut text belongs to no allocation.
	if (n < 0 || static_cast<size_t>(n) >= room) {
		WS_MarkOverflow(ws);
		return nullptr;
	}
	char *p = ws->f;
	ws->f += n + 1;
	return p;
}

unsigned WS_ReserveAll(struct ws *ws)
{
	CheckWs(ws);
	ZAS_assert_text(ws->r == nullptr, "no reservation open");
	// A non-null r is what marks a reservation as open; f stays put until the release decides how
	// much is kept.
	ws->r = ws->e;
	size_t n = static_cast<size_t>(ws->e - ws->f);
	return n > UINT_MAX ? UINT_MAX : static_cast<unsigned>(n);
}

unsigned WS_ReserveSize(struct ws *ws, unsigned bytes)
{
	CheckWs(ws);
	ZAS_assert_text(ws->r == nullptr, "no reservation open");
	// On this path no reservation is opened, so a release must not follow.
	if (static_cast<size_t>(ws->e - ws->f) < bytes) {
		WS_MarkOverflow(ws);
		return 0;
	}
	ws->r = ws->f + bytes;
	return bytes;
}

void *WS_Front(const struct ws *ws)
{
	CheckWs(ws);
	return ws->f;
}

void WS_Release(struct ws *ws, unsigned bytes)
{
	CheckWs(ws);
	ZAS_assert_text(ws->r != nullptr, "a reservation is open");
	ZAS_assert_text(bytes <= static_cast<size_t>(ws->r - ws->f),
			"kept bytes within the reservation");
	ws->f += bytes;
	ws->r = nullptr;
}

void WS_ReleaseP(struct ws *ws, const char *end)
{
	CheckWs(ws);
	ZAS_assert_text(ws->r != nullptr, "a reservation is open");
	ZAS_assert_text(end >= ws->f && end <= ws->r, "end within the reservation");
	ws->f = const_cast<char *>(end);
	ws->r = nullptr;
}

unsigned WS_Free(const struct ws *ws)
{
	CheckWs(ws);
	if (ws->r != nullptr)
		return 0;
	size_t n = static_cast<size_t>(ws->e - ws->f);
	return n > UINT_MAX ? UINT_MAX : static_cast<unsigned>(n);
}

void WS_MarkOverflow(struct ws *ws)
{
	CheckWs(ws);
	// The emptied id is the overflow mark itself. WS_Reset moves only f, so the mark outlives a
	// rewind.
	ws->id[0] = '\0';
}

int WS_Overflowed(const struct ws *ws)
{
	CheckWs(ws);
	return ws->id[0] == '\0';
}

uintptr_t WS_Snapshot(struct ws *ws)
{
	CheckWs(ws);
	ZAS_assert_text(ws->r == nullptr, "no reservation open");
	return reinterpret_cast<uintptr_t>(ws->f);
}

void WS_Reset(struct ws *ws, uintptr_t snapshot)
{
	CheckWs(ws);
	ZAS_assert_text(ws->r == nullptr, "no reservation open");
	char *p = reinterpret_cast<char *>(snapshot);
	ZAS_assert_text(p >= ws->s && p <= ws->f, "snapshot of this workspace");
	ws->f = p;
}

zsb *WS_ZSB_new(zsb *buffer, struct ws *ws)
{
	// The reservation stays open while the buffer is in use, and WS_ZSB_finish closes it; an
	// allocation in between would fail its assertion.
	unsigned u = WS_ReserveAll(ws);
	if (u < 2) {
		WS_Release(ws, 0);
		return nullptr;
	}
	return ZSB_new(buffer, ws->f, u > INT_MAX ? INT_MAX : static_cast<int>(u), 0);
}

char *WS_ZSB_finish(zsb *buffer, struct ws *ws, size_t *szp)
{
	CheckWs(ws);
	if (ZSB_finish(buffer) == 0) {
		char *p = ZSB_data(buffer);
		ssize_t len = ZSB_len(buffer);
		ZAS_assert_text(p == ws->f, "the buffer lies at the workspace front");
		// The extra byte keeps the NUL behind the text, which len does not count.
		WS_Release(ws, static_cast<unsigned>(len) + 1);
		if (szp != nullptr)
			*szp = static_cast<size_t>(len);
		return p;
	}
	WS_MarkOverflow(ws);
	WS_Release(ws, 0);
	if (szp != nullptr)
		*szp = 0;
	return nullptr;
}

}  // extern "C"
