// Values received from the far side of the journal, as a broken or hostile peer may send
// them: the input is the value bytes and its claimed size.
#include <stddef.h>
#include <stdint.h>
#include <string.h>

#include <vector>

#include "kvtable/kvtable.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
	if (size < 2)
		return 0;
	unsigned kind = data[0] % 4;
	size_t claim = data[1];
	data += 2;
	size -= 2;
	kvstore *kv = kvstore_create(2, 0);
	kvstore_jrnl_open(kv, 0, 0, KVSTORE_JRNL_ASYNC, KVSTORE_JRNL_ASYNC, KVSTORE_JRNL_ASYNC);
	if (kind == 1)
		kvstore_int64_set(kv, "k", 1, 1, -1);
	else if (kind == 2)
		kvstore_dbl_set(kv, "k", 1, 1, -1);
	else if (kind == 3)
		kvstore_str_set(kv, "k", 1, "x", 2, -1);
	kvstore_entry_id cur{KVSTORE_ENTRY_ID_MAGIC, 0, 0, kv};
	std::vector<char> buf(4096);
	size_t n = 0;
	kvstore_jrnl_rec *r = kvstore_jrnl_get_records(&cur, buf.data(), buf.size(), &n);
	if (r != nullptr)
		kvstore_jrnl_records_act(kv, r, n);
	kvstore_int64_get(kv, "k", 1, nullptr, nullptr);
	r = kvstore_jrnl_get_records(&cur, buf.data(), buf.size(), &n);
	if (r != nullptr) {
		std::vector<char> value(data, data + size);
		r[0].actions = KVSTORE_JRNL_SET;
		r[0].v = value.data();
		r[0].vsz = claim <= size ? claim : size;
		r[0].ttl = -1;
		kvstore_jrnl_records_act(kv, r, n);
		char out[64];
		kvstore_str_get(kv, "k", 1, out, sizeof out, nullptr, nullptr, 1);
	}
	kvstore_destroy(&kv);
	return 0;
}
