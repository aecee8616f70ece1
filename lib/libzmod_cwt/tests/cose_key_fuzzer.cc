// COSE_Key and COSE_KeySet imports of arbitrary CBOR: every refusal leaves the set as it
// was and explains itself; every success adds keys that a search can find.
#include <cstdlib>
#include <vector>

#include "cose.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
	if (size == 0)
		return 0;
	const bool one = (data[0] & 1) != 0;
	std::vector<uint8_t> bytes(data + 1, data + size);
	zbor r;
	if (ZBOR_Import(&r, bytes.data(), bytes.size()) != nullptr)
		return 0;
	cose_keyset *set = cose_keyset_alloc();
	zsb *msg = ZSB_new(nullptr, nullptr, 0, ZSB_GROWABLE);
	const char *err =
	    one ? cose_keyset_import_key(msg, set, &r) : cose_keyset_import(msg, set, &r);
	const bool empty = TAILQ_EMPTY(&set->keys);
	if ((err != nullptr) != empty)
		abort();
	if (err != nullptr && r.len > 0 && ZSB_len(msg) <= 0)
		abort();
	const cose_key *k;
	TAILQ_FOREACH(k, &set->keys, list)
	{
		struct cose_hdr_params chp = {};
		chp.magic = COSE_HDR_PARAMS_MAGIC;
		chp.alg = k->params.alg;
		chp.kid = k->params.kid;
		if (cose_keyset_search(set, &chp) == nullptr)
			abort();
		cose_digest cd;
		if (cose_key_verify_init(&cd, k) == nullptr)
			cose_digest_fini(&cd);
	}
	ZSB_delete(msg);
	cose_keyset_free(set);
	return 0;
}
