// libcbor as an independent reader of CBOR sequences, for the reader's tests and fuzzer.
#ifndef ZT_HOST_ZBOR_ORACLE_H
#define ZT_HOST_ZBOR_ORACLE_H
#include <cbor.h>

#include <cstddef>
#include <cstdint>

#include "host/zbor.h"

namespace zt::host::oracle {

// RFC 3629 UTF-8: no overlong forms, no surrogates, nothing above U+10FFFF.
inline bool ValidUtf8(const uint8_t *p, size_t n)
{
	for (size_t i = 0; i < n;) {
		const uint8_t c = p[i];
		size_t more;
		uint32_t cp;
		if (c < 0x80) {
			i++;
			continue;
		} else if (c >= 0xc2 && c <= 0xdf) {
			more = 1;
			cp = c & 0x1f;
		} else if (c >= 0xe0 && c <= 0xef) {
			more = 2;
			cp = c & 0x0f;
		} else if (c >= 0xf0 && c <= 0xf4) {
			more = 3;
			cp = c & 0x07;
		} else {
			return false;
		}
		if (n - i - 1 < more)
			return false;
		for (size_t k = 1; k <= more; k++) {
			if ((p[i + k] & 0xc0) != 0x80)
				return false;
			cp = cp << 6 | (p[i + k] & 0x3f);
		}
		if ((more == 2 && cp < 0x800) || (more == 3 && cp < 0x10000) || cp > 0x10ffff ||
		    (cp >= 0xd800 && cp <= 0xdfff))
			return false;
		i += 1 + more;
	}
	return true;
}

// Items libcbor 0.8 refuses although they are well-formed, left out of comparisons:
// tags 6 to 20 (heads 0xc6 to 0xd4), and text strings that are not valid UTF-8.
inline bool HoldsLibcborGap(zbor r)
{
	zbor_value v;
	while (ZBOR_Next(&v, &r) != ZBOR_END) {
		if (v.type == ZBOR_TAG && v.val.zbor.tag >= 6 && v.val.zbor.tag <= 20)
			return true;
		if (v.type == ZBOR_TEXT &&
		    !ValidUtf8(reinterpret_cast<const uint8_t *>(v.val.txt.ptr), v.val.txt.len))
			return true;
		if ((v.type == ZBOR_ARRAY || v.type == ZBOR_MAP || v.type == ZBOR_TAG) &&
		    HoldsLibcborGap(v.val.zbor))
			return true;
	}
	return false;
}

// The number of items libcbor reads from the whole sequence, or -1 when it refuses it.
inline long LibcborItems(const uint8_t *p, size_t n)
{
	long items = 0;
	for (size_t off = 0; off < n; items++) {
		cbor_load_result res;
		cbor_item_t *item = cbor_load(p + off, n - off, &res);
		if (item == nullptr)
			return -1;
		cbor_decref(&item);
		off += res.read;
	}
	return items;
}

}  // namespace zt::host::oracle

#endif
