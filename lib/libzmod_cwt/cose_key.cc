// COSE keys and key sets: COSE_Key maps and COSE_KeySet arrays imported into a set that
// is searched newest first; the explanation of a refused import shows the input with its
// key material zeroed.
#include <openssl/crypto.h>

#include <cstdlib>
#include <cstring>

#include "cose.h"
#include "zeltrop/zas.h"

namespace {

const char *ImportAlg(cose_alg alg, cose_alg_sec **sec, cose_alg_pub **pub, cose_kty kty,
		      const zbor_value *map)
{
	switch (alg) {
	case COSE_ALG_HMAC256_64:
	case COSE_ALG_HMAC256: return cose_hmac256_import(sec, pub, kty, map);
	case COSE_ALG_ES256:
	case COSE_ALG_ESP256: return cose_es256_import(sec, pub, kty, map);
	case COSE_ALG_EDDSA:
	case COSE_ALG_ED25519:
	case COSE_ALG_ED448: return cose_eddsa_import(sec, pub, kty, map);
	case COSE_ALG_PS256: return cose_ps256_import(sec, pub, kty, map);
	default: ZAS_wrong("Wrong COSE algorithm");
	}
}

void FreeAlg(cose_alg alg, cose_alg_sec *sec, cose_alg_pub *pub)
{
	switch (alg) {
	case COSE_ALG_HMAC256_64:
	case COSE_ALG_HMAC256: cose_hmac256_free(sec, pub); break;
	case COSE_ALG_ES256:
	case COSE_ALG_ESP256: cose_es256_free(sec, pub); break;
	case COSE_ALG_EDDSA:
	case COSE_ALG_ED25519:
	case COSE_ALG_ED448: cose_eddsa_free(sec, pub); break;
	case COSE_ALG_PS256: cose_ps256_free(sec, pub); break;
	default: ZAS_wrong("Wrong COSE algorithm");
	}
}

bool SameBytes(const cose_bstr_t &a, const cose_bstr_t &b)
{
	return a.e - a.b == b.e - b.b && memcmp(a.b, b.b, static_cast<size_t>(a.e - a.b)) == 0;
}

// ---- explanations ----

// Labels whose byte strings are secret, per key type: k of a symmetric key, d of OKP
// and EC2 keys, d, p, q, dP, dQ and qInv of RSA keys.
bool SecretLabel(int64_t kty, int64_t label)
{
	switch (kty) {
	case COSE_KTY_SYMMETRIC: return label == -1;
	case COSE_KTY_OKP:
	case COSE_KTY_EC2: return label == -4;
	case COSE_KTY_RSA: return label <= -3 && label >= -8;
	default: return false;
	}
}

// Every byte and text string of the value, at any depth: a secret may come wrapped in
// an array, a map or a tag (an embedded CBOR item, a bignum) and still be the secret.
void Zero(const zbor_value &v)
{
	switch (v.type) {
	case ZBOR_DATA: memset(const_cast<uint8_t *>(v.val.data.ptr), 0, v.val.data.len); break;
	case ZBOR_TEXT: memset(const_cast<char *>(v.val.txt.ptr), 0, v.val.txt.len); break;
	case ZBOR_ARRAY:
	case ZBOR_MAP:
	case ZBOR_TAG: {
		zbor r = v.val.zbor;
		zbor_value item;
		while (ZBOR_Next(&item, &r) > ZBOR_END)
			Zero(item);
		break;
	}
	default: break;
	}
}

void Redact(zbor r);

// The key type an algorithm's keys have; none for an algorithm we do not know.
cose_kty AlgKty(int64_t alg)
{
	switch (alg) {
	case COSE_ALG_HMAC256_64:
	case COSE_ALG_HMAC256: return COSE_KTY_SYMMETRIC;
	case COSE_ALG_ES256:
	case COSE_ALG_ESP256: return COSE_KTY_EC2;
	case COSE_ALG_EDDSA:
	case COSE_ALG_ED25519:
	case COSE_ALG_ED448: return COSE_KTY_OKP;
	case COSE_ALG_PS256: return COSE_KTY_RSA;
	default: return COSE_KTY__NONE;
	}
}

// A map's secret values are zeroed under every key type its kty labels name; with no
// usable kty, under every key type's secret labels, since the map may still carry them.
// The key types its alg labels name count too: a key refused for a kty that does not
// fit its algorithm holds the secret where that algorithm's key type keeps it.
void RedactMap(const zbor &content)
{
	bool types[COSE_KTY_SYMMETRIC + 1] = {};
	bool any = false;
	zbor r = content;
	zbor_value label, value;
	while (ZBOR_Next(&label, &r) > ZBOR_END && ZBOR_Next(&value, &r) > ZBOR_END) {
		if (label.type != ZBOR_INT || value.type != ZBOR_INT)
			continue;
		if (label.val.i64 == COSE_KEY_PARAM_KTY && value.val.i64 >= COSE_KTY_OKP &&
		    value.val.i64 <= COSE_KTY_SYMMETRIC)
			any = types[value.val.i64] = true;
		else if (label.val.i64 == COSE_KEY_PARAM_ALG)
			types[AlgKty(value.val.i64)] = true;
	}
	r = content;
	while (ZBOR_Next(&label, &r) > ZBOR_END && ZBOR_Next(&value, &r) > ZBOR_END) {
		// A label that is no integer names nothing we know (the key is refused for
		// it), so whether its value is secret cannot be told: keys written with
		// JOSE's names carry theirs under "k" and "d".
		if (label.type != ZBOR_INT) {
			Zero(value);
			continue;
		}
		for (int kty = COSE_KTY_OKP; kty <= COSE_KTY_SYMMETRIC; kty++)
			if ((types[kty] || !any) && SecretLabel(kty, label.val.i64))
				Zero(value);
	}
}

// Every map inside the sequence, at any depth.
void Redact(zbor r)
{
	zbor_value v;
	while (ZBOR_Next(&v, &r) > ZBOR_END) {
		if (v.type == ZBOR_MAP)
			RedactMap(v.val.zbor);
		if (v.type == ZBOR_ARRAY || v.type == ZBOR_MAP || v.type == ZBOR_TAG)
			Redact(v.val.zbor);
	}
}

// The refusal and every item of the input, key material zeroed in a private copy.
void Explain(zsb *msg, const char *func, const char *err, const zbor &input)
{
	ZSB_printf(msg, "%s: %s\n", func, err);
	auto *copy = static_cast<uint8_t *>(malloc(input.len));
	ZAS_assert_text(copy != nullptr, "malloc() out of memory");
	memcpy(copy, input.cbor_seq, input.len);
	zbor r;
	ZBOR_Init(&r, copy, input.len);
	Redact(r);
	zbor_value v;
	while (ZBOR_Next(&v, &r) != ZBOR_END) {
		ZAS_assert(v.type != ZBOR_ERROR);
		ZSB_cat(msg, "CBOR data item: ");
		ZBOR_PrintDiag(msg, &v, ZBOR_DIAG);
		ZSB_putc(msg, '\n');
	}
	OPENSSL_cleanse(copy, input.len);
	free(copy);
}

void CheckSet(const cose_keyset *set)
{
	ZAS_check_obj(set, COSE_KEYSET_MAGIC);
}

// The first item of an import's input and the reader after it; false for no input.
bool FirstItem(const zsb *msg, const cose_keyset *set, const zbor *reader, zbor_value *item,
	       zbor *rest)
{
	ZAS_check_obj(msg, ZSB_MAGIC);
	CheckSet(set);
	ZAS_check_obj(reader, ZBOR_MAGIC);
	if (reader->len == 0)
		return false;
	*rest = *reader;
	ZAS_assert(ZBOR_Next(item, rest) != ZBOR_ERROR);
	return true;
}

}  // namespace

cose_keyset *cose_keyset_alloc(void)
{
	auto *set = static_cast<cose_keyset *>(calloc(1, sizeof(cose_keyset)));
	if (set == nullptr)
		return nullptr;
	set->magic = COSE_KEYSET_MAGIC;
	TAILQ_INIT(&set->keys);
	return set;
}

void cose_keyset_free(void *p)
{
	auto *set = static_cast<cose_keyset *>(p);
	CheckSet(set);
	cose_keyset_fini(set);
	set->magic = 0;
	free(set);
}

void cose_keyset_fini(cose_keyset *set)
{
	CheckSet(set);
	cose_key *key;
	while ((key = TAILQ_FIRST(&set->keys)) != nullptr) {
		ZAS_check_obj(key, COSE_KEY_MAGIC);
		TAILQ_REMOVE(&set->keys, key, list);
		FreeAlg(key->params.alg, key->sec, key->pub);
		// The copy may hold private key material.
		OPENSSL_cleanse(key->cbor, key->key.val.zbor.len);
		key->magic = 0;
		free(key);
	}
}

const char *cose_key_params(struct cose_key_params *ckp, const zbor_value *map)
{
	ZAS_check_nonzero(ckp);
	ZAS_assert(map != nullptr && map->type == ZBOR_MAP);
	memset(ckp, 0, sizeof *ckp);
	return cose_map_walk(
	    map->val.zbor, "Unsupported COSE key text label",
	    "Unexpected CBOR type for COSE key label",
	    [ckp](int64_t label, const zbor_value &value) -> const char * {
		    switch (label) {
		    case COSE_KEY_PARAM_KTY:
			    if (ckp->kty != COSE_KTY__NONE)
				    return "More than one COSE key type (kty)";
			    if (value.type != ZBOR_INT)
				    return "Unexpected CBOR type for COSE key type (kty)";
			    if (value.val.i64 < COSE_KTY_OKP || value.val.i64 > COSE_KTY_SYMMETRIC)
				    return "Unsupported COSE key type (kty)";
			    ckp->kty = static_cast<cose_kty>(value.val.i64);
			    break;
		    case COSE_KEY_PARAM_KID:
			    if (ckp->kid.b != nullptr)
				    return "More than one COSE key identifier (kid)";
			    if (value.type != ZBOR_DATA)
				    return "Unexpected CBOR type for COSE key identifier (kid)";
			    if (value.val.data.len == 0)
				    return "Empty COSE key identifier (kid)";
			    ckp->kid.b = value.val.data.ptr;
			    ckp->kid.e = value.val.data.ptr + value.val.data.len;
			    break;
		    case COSE_KEY_PARAM_ALG:
			    if (ckp->alg != COSE_ALG__NONE)
				    return "More than one COSE algorithm (alg)";
			    if (value.type != ZBOR_INT)
				    return "Unexpected CBOR type for COSE algorithm (alg)";
			    if (!cose_alg_supported(value.val.i64))
				    return "Unsupported COSE algorithm (alg)";
			    ckp->alg = static_cast<cose_alg>(value.val.i64);
			    break;
		    default: break;
		    }
		    return nullptr;
	    });
}

const char *cose_keyset_insert_key(cose_keyset *set, const zbor_value *map)
{
	CheckSet(set);
	ZAS_check_nonzero(map);
	if (map->type != ZBOR_MAP)
		return "Unexpected CBOR type for COSE key";
	struct cose_key_params ckp;
	const char *err = cose_key_params(&ckp, map);
	if (err != nullptr)
		return err;
	if (ckp.kty == COSE_KTY__NONE)
		return "Missing COSE key type (kty)";
	if (ckp.alg == COSE_ALG__NONE)
		return "Missing COSE algorithm (alg)";
	if (ckp.kid.b == nullptr)
		return "Missing COSE key identifier (kid)";
	cose_alg_sec *sec = nullptr;
	cose_alg_pub *pub = nullptr;
	err = ImportAlg(ckp.alg, &sec, &pub, ckp.kty, map);
	if (err != nullptr)
		return err;
	ZAS_check_nonzero(pub);
	const size_t len = map->val.zbor.len;
	auto *key = static_cast<cose_key *>(calloc(1, sizeof(cose_key) + len));
	ZAS_assert_text(key != nullptr, "calloc() out of memory");
	key->magic = COSE_KEY_MAGIC;
	memcpy(key->cbor, map->val.zbor.cbor_seq, len);
	key->key = *map;
	key->key.val.zbor.cbor_seq = key->cbor;
	ZAS_assert(cose_key_params(&key->params, &key->key) == nullptr);
	ZAS_assert(key->params.kty == ckp.kty && key->params.alg == ckp.alg &&
		   SameBytes(key->params.kid, ckp.kid) && key->params.kid.b != ckp.kid.b);
	key->sec = sec;
	key->pub = pub;
	TAILQ_INSERT_HEAD(&set->keys, key, list);
	return nullptr;
}

const char *cose_keyset_import_key(zsb *msg, cose_keyset *set, const zbor *reader)
{
	zbor r;
	zbor_value item;
	if (!FirstItem(msg, set, reader, &item, &r))
		return "Empty CBOR payload";
	const char *err = r.len > 0 ? "Unexpected CBOR data item after COSE_Key"
				    : cose_keyset_insert_key(set, &item);
	if (err != nullptr)
		Explain(msg, "cose_keyset_import_key", err, *reader);
	return err;
}

const char *cose_keyset_import(zsb *msg, cose_keyset *set, const zbor *reader)
{
	zbor r;
	zbor_value array;
	if (!FirstItem(msg, set, reader, &array, &r))
		return "Empty CBOR payload";
	cose_keyset tmp;
	tmp.magic = COSE_KEYSET_MAGIC;
	TAILQ_INIT(&tmp.keys);
	const char *err = nullptr;
	if (array.type != ZBOR_ARRAY)
		err = "Unexpected CBOR type for COSE_KeySet";
	else if (array.val.zbor.len == 0)
		err = "Empty COSE_KeySet array";
	else if (r.len > 0)
		err = "Unexpected CBOR data item after COSE_KeySet";
	else {
		zbor elems = array.val.zbor;
		zbor_value elem;
		while (err == nullptr && ZBOR_Next(&elem, &elems) != ZBOR_END)
			err = cose_keyset_insert_key(&tmp, &elem);
	}
	if (err != nullptr) {
		Explain(msg, "cose_keyset_import", err, *reader);
		cose_keyset_fini(&tmp);
		return err;
	}
	// The new keys, the array's last first, in front of those already in the set.
	TAILQ_CONCAT(&tmp.keys, &set->keys, list);
	TAILQ_INIT(&set->keys);
	TAILQ_CONCAT(&set->keys, &tmp.keys, list);
	return nullptr;
}

const cose_key *cose_keyset_search(const cose_keyset *set, const struct cose_hdr_params *chp)
{
	CheckSet(set);
	ZAS_check_obj(chp, COSE_HDR_PARAMS_MAGIC);
	const cose_key *key;
	TAILQ_FOREACH(key, &set->keys, list)
	{
		if (chp->kid.b != nullptr && !SameBytes(chp->kid, key->params.kid))
			continue;
		if (cose_alg_match(chp->alg, key->params.alg, key->pub))
			return key;
	}
	return nullptr;
}

const char *cose_key_verify_init(cose_digest *cd, const cose_key *key)
{
	ZAS_check_nonzero(cd);
	ZAS_check_obj(key, COSE_KEY_MAGIC);
	memset(cd, 0, sizeof *cd);
	cd->magic = COSE_DIGEST_MAGIC;
	cd->alg = key->params.alg;
	switch (key->params.alg) {
	case COSE_ALG_HMAC256_64:
	case COSE_ALG_HMAC256: return cose_hmac256_verify_init(cd, key->pub);
	case COSE_ALG_ES256:
	case COSE_ALG_ESP256: return cose_es256_verify_init(cd, key->pub);
	case COSE_ALG_EDDSA:
	case COSE_ALG_ED25519:
	case COSE_ALG_ED448: return cose_eddsa_verify_init(cd, key->pub);
	case COSE_ALG_PS256: return cose_ps256_verify_init(cd, key->pub);
	default: ZAS_wrong("Wrong COSE algorithm");
	}
}
