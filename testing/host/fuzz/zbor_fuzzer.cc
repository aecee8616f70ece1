// The CBOR reader on arbitrary bytes: whatever ZBOR_Import accepts reads to its end
// without ZBOR_ERROR, prints without error, and libcbor reads the same number of items;
// an unchecked reader over the same bytes stops at ZBOR_ERROR without reading outside
// them.
#include <cstdlib>
#include <cstring>
#include <vector>

#include "host/zbor.h"
#include "zbor_oracle.h"

namespace {

// Every item, nested ones included; false once an item is malformed.
bool WalkAll(zbor r, bool imported)
{
	zbor_value v;
	for (;;) {
		const enum zbor_type t = ZBOR_Next(&v, &r);
		if (t == ZBOR_END)
			return true;
		if (t == ZBOR_ERROR) {
			if (imported)
				abort();
			return false;
		}
		if ((t == ZBOR_ARRAY || t == ZBOR_MAP || t == ZBOR_TAG) &&
		    !WalkAll(v.val.zbor, imported))
			return false;
	}
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
	// A copy of exactly the input's size, so reading past it is caught.
	std::vector<uint8_t> bytes(data, data + size);
	const uint8_t *p = bytes.empty() ? nullptr : bytes.data();
	zbor r;
	const bool ok = ZBOR_Import(&r, p, size) == nullptr;
	zsb *b = ZSB_new(nullptr, nullptr, 0, ZSB_GROWABLE);
	if (ok) {
		WalkAll(r, true);
		zbor_value v;
		for (zbor c = r; ZBOR_Next(&v, &c) != ZBOR_END;)
			if (ZBOR_PrintDiag(b, &v, ZBOR_DIAG) != nullptr)
				abort();
		if (!zt::host::oracle::HoldsLibcborGap(r)) {
			long ours = 0;
			for (zbor c = r; ZBOR_Next(&v, &c) != ZBOR_END;)
				ours++;
			if (zt::host::oracle::LibcborItems(p, size) != ours)
				abort();
		}
	} else {
		ZBOR_Init(&r, p, size);
		if (WalkAll(r, false))
			abort();  // a complete walk means the bytes were well-formed after all
		zbor_value v;
		for (zbor c = r; ZBOR_Next(&v, &c) > ZBOR_END;)
			ZBOR_PrintDiag(b, &v, ZBOR_DIAG);
	}
	ZSB_delete(b);
	return 0;
}
