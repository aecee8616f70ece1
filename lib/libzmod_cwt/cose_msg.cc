// COSE messages: the six tagged kinds decoded in place, the header parameters that
// select a key, and COSE_Sign1 / COSE_Mac0 verified by streaming their Sig_structure or
// MAC_structure into a verification context.
#include <cstring>

#include "cose.h"
#include "zeltrop/zas.h"

namespace {

void CheckMsg(const struct cose_msg *msg)
{
	ZAS_check_obj(msg, COSE_MSG_MAGIC);
}

// One header map's alg and kid into `chp`.
const char *HdrParams(struct cose_hdr_params *chp, const zbor &map)
{
	return cose_map_walk(
	    map, "Unsupported COSE header text label", "Unexpected CBOR type for COSE header label",
	    [chp](int64_t label, const zbor_value &value) -> const char * {
		    if (label == 1) {
			    if (chp->alg != COSE_ALG__NONE)
				    return "More than one COSE algorithm (alg)";
			    if (value.type != ZBOR_INT)
				    return "Unexpected CBOR type for COSE algorithm (alg)";
			    if (!cose_alg_supported(value.val.i64))
				    return "Unsupported COSE algorithm (alg)";
			    chp->alg = static_cast<cose_alg>(value.val.i64);
		    } else if (label == 4) {
			    if (chp->kid.b != nullptr)
				    return "More than one COSE key identifier (kid)";
			    if (value.type != ZBOR_DATA)
				    return "Unexpected CBOR type for COSE key identifier (kid)";
			    if (value.val.data.len == 0)
				    return "Empty COSE key identifier (kid)";
			    // Refers to the message's own bytes, so `chp` can be used no longer than they are.
			    // A non-null kid.b also marks that a kid was seen.
			    chp->kid.b = value.val.data.ptr;
			    chp->kid.e = value.val.data.ptr + value.val.data.len;
		    }
		    return nullptr;
	    });
}

}  // namespace

// The array is read strictly in order: protected header as a byte string, unprotected header as a
// map, payload as a byte string, then what the kind adds. Peeks and copies leave `reader` where it
// was. After an error `msg` may be half filled and must not be used.
const char *cose_msg(struct cose_msg *msg, const zbor *reader)
{
	ZAS_check_nonzero(msg);
	ZAS_check_obj(reader, ZBOR_MAGIC);
	zbor_value v;
	ZAS_assert(ZBOR_Peek(&v, reader) != ZBOR_ERROR);
	if (v.type != ZBOR_TAG)
		return "Missing COSE tag";
	memset(msg, 0, sizeof *msg);
	msg->magic = COSE_MSG_MAGIC;
	switch (v.val.zbor.tag) {
	case COSE_MSG_TYPE_SIGN:
	case COSE_MSG_TYPE_SIGN1:
	case COSE_MSG_TYPE_ENCRYPT:
	case COSE_MSG_TYPE_ENCRYPT0:
	case COSE_MSG_TYPE_MAC:
	case COSE_MSG_TYPE_MAC0: msg->type = static_cast<cose_msg_type>(v.val.zbor.tag); break;
	default: return "Unknown COSE tag";
	}
	zbor_value array;
	ZAS_assert(ZBOR_Peek(&array, &v.val.zbor) != ZBOR_ERROR);
	if (array.type != ZBOR_ARRAY)
		return "Unexpected CBOR type for COSE object";
	zbor items = array.val.zbor;
	zbor_value item;
	if (ZBOR_Next(&item, &items) != ZBOR_DATA)
		return "Could not extract protected header from COSE object";
	const char *err = ZBOR_Import(&msg->hdr_prot, item.val.data.ptr, item.val.data.len);
	if (err != nullptr)
		return err;
	zbor_value prot;
	// An empty byte string means no protected parameters and shows up as ZBOR_END.
	// cose_hdr_params() counts on this check when it asserts a map for any non-zero length.
	const enum zbor_type pt = ZBOR_Peek(&prot, &msg->hdr_prot);
	if (pt != ZBOR_END && pt != ZBOR_MAP)
		return "Unexpected CBOR type for COSE protected header";
	if (ZBOR_Next(&msg->hdr_unprot, &items) != ZBOR_MAP)
		return "Unexpected CBOR type for COSE unprotected header";
	if (ZBOR_Next(&item, &items) != ZBOR_DATA)
		return "Could not extract payload from COSE object";
	// Kept unread here; cose_msg_verify() expects exactly one byte string in it, the signature or
	// the authentication tag.
	msg->specific = items;
	if (cose_msg_is_encrypted(msg)) {
		// Ciphertext is not CBOR.
		ZBOR_Init(&msg->payload, item.val.data.ptr, item.val.data.len);
		return nullptr;
	}
	return ZBOR_Import(&msg->payload, item.val.data.ptr, item.val.data.len);
}

bool cose_msg_is_encrypted(const struct cose_msg *msg)
{
	CheckMsg(msg);
	return msg->type == COSE_MSG_TYPE_ENCRYPT || msg->type == COSE_MSG_TYPE_ENCRYPT0;
}

const char *cose_hdr_params(struct cose_hdr_params *chp, const struct cose_msg *msg)
{
	ZAS_check_nonzero(chp);
	CheckMsg(msg);
	memset(chp, 0, sizeof *chp);
	chp->magic = COSE_HDR_PARAMS_MAGIC;
	if (msg->hdr_prot.len > 0) {
		zbor_value map;
		ZAS_assert(ZBOR_Peek(&map, &msg->hdr_prot) == ZBOR_MAP);
		const char *err = HdrParams(chp, map.val.zbor);
		if (err != nullptr)
			return err;
	}
	ZAS_assert(msg->hdr_unprot.type == ZBOR_MAP);
	return HdrParams(chp, msg->hdr_unprot.val.zbor);
}

const char *cose_msg_verify(const struct cose_msg *msg, cose_digest *cd)
{
	CheckMsg(msg);
	const char *context;
	switch (msg->type) {
	case COSE_MSG_TYPE_ENCRYPT0:
		return "Operation verify not supported for COSE_Encrypt0 objects";
	case COSE_MSG_TYPE_ENCRYPT:
		return "Operation verify not supported for COSE_Encrypt objects";
	case COSE_MSG_TYPE_MAC: return "Verification not implemented for COSE_Mac objects";
	case COSE_MSG_TYPE_SIGN: return "Verification not implemented for COSE_Sign objects";
	case COSE_MSG_TYPE_SIGN1: context = "Signature1"; break;
	case COSE_MSG_TYPE_MAC0: context = "MAC0"; break;
	default: ZAS_wrong("COSE message type");
	}
	// Checked only for the two kinds that can be verified. cose_key_verify_init() sets this magic,
	// so it has to run on `cd` first.
	ZAS_check_obj(cd, COSE_DIGEST_MAGIC);
	const bool sign1 = msg->type == COSE_MSG_TYPE_SIGN1;
	// Reading from a copy leaves msg->specific in place, so the same message can be verified again
	// with another key.
	zbor rest = msg->specific;
	zbor_value sig;
	if (ZBOR_Next(&sig, &rest) != ZBOR_DATA)
		return sign1 ? "Unexpected CBOR type for COSE_Sign1 signature"
			     : "Unexpected CBOR type for COSE_Mac0 signature";
	if (rest.len > 0)
		return sign1 ? "Unexpected CBOR sequence for COSE_Sign1"
			     : "Unexpected CBOR sequence for COSE_Mac0";
	// What is fed from here on must equal the bytes the signer covered: an array of four holding
	// the context, the protected header, the external data (none, hence the null) and the payload.
	// The count and the order are part of those bytes, so changing either makes valid signatures
	// fail.
	cose_digest_update_array(cd, 4);
	cose_digest_update_txt(cd, context, context + strlen(context));
	cose_digest_update_cbor(cd, &msg->hdr_prot);
	cose_digest_update_cbor(cd, nullptr);
	cose_digest_update_cbor(cd, &msg->payload);
	return cose_alg_verify(cd, sig.val.data.ptr, sig.val.data.ptr + sig.val.data.len);
}
