// The cwt module's private declarations: the token and its claims (cwt_token.cc), the
// Common Access Token claims and their matching (cwt_cat.cc), the per-task wallet, its
// imports and decoders (cwt_wallet.cc), the claim getters (cwt_getters.cc) and the
// verification, validation and acceptance of a wallet (cwt_verify.cc). Nothing here is
// exported: the module exports its descriptor only.
#ifndef ZMOD_CWT_CWT_H
#define ZMOD_CWT_CWT_H

#include <sys/queue.h>

#include <cstdint>

#include "cose.h"
#include "zmod_cwt_if.h"

// ---- tokens ----

#define CWT_MAGIC 0xC81E63F9u
// One imported token. Holds no copies: `msg` and `claims` refer into the token's bytes,
// which the caller keeps for the token's life.
struct cwt {
	uint32_t magic;
	struct cose_msg msg;
	zbor_value claims;  // ZBOR_MAP; all zero (ZBOR_END) for an encrypted message
};

#define CWT_PARAMS_MAGIC 0x3EFB6DCFu
// What the claims are judged against.
struct cwt_params {
	uint32_t magic;
	unsigned strict : 1;  // unknown claims fail
	uint32_t asn;         // the client's autonomous system number, 0 when none
	int addr_fam;         // AF_INET or AF_INET6
	const uint8_t *addr;  // 4 or 16 bytes, network order
	const struct http *req_http;
	double t_req;       // the request's arrival, against which exp and nbf are judged
	double clock_skew;  // never negative
};

enum cwt_claim : int {
	CWT_CLAIM_ISS = 1,
	CWT_CLAIM_SUB = 2,
	CWT_CLAIM_AUD = 3,
	CWT_CLAIM_EXP = 4,
	CWT_CLAIM_NBF = 5,
	CWT_CLAIM_IAT = 6,
	CWT_CLAIM_CTI = 7,
	CWT_CLAIM_CATV = 310,
	CWT_CLAIM_CATNIP = 311,
	CWT_CLAIM_CATU = 312,
	CWT_CLAIM_CATM = 313,
	CWT_CLAIM_CATH = 315,
};

// Every function returns NULL on success or a constant error text.

// Imports the token `token` reads (not the content of a tag; the reader is not moved).
// On failure the record must not be used.
const char *cwt_import(struct cwt *cwt, const zbor *token);
// Judges every claim in map order; the first failure decides.
const char *cwt_validate(const struct cwt *cwt, const struct cwt_params *params);
// The first claim keyed `key` (never 0), or "CWT claim not found".
const char *cwt_claim_search(zbor_value *value, const struct cwt *cwt, int key);
// The number of a claim name (case-sensitive), 0 when unknown. `name` is not empty.
int cwt_claim_key(const char *name);

typedef const char *cwt_claim_validate_f(const struct cwt_params *, const zbor_value *);
cwt_claim_validate_f cwt_claim_validate_iss, cwt_claim_validate_sub, cwt_claim_validate_aud,
    cwt_claim_validate_exp, cwt_claim_validate_nbf, cwt_claim_validate_iat, cwt_claim_validate_cti,
    cwt_claim_validate_catv, cwt_claim_validate_catnip, cwt_claim_validate_catu,
    cwt_claim_validate_catm, cwt_claim_validate_cath;

// ---- Common Access Token matching ----

// Comparison flags of a text.
#define CAT_MATCH_DECODE 1u  // "%" starts a percent-encoded byte of the text
#define CAT_MATCH_FOLD 2u    // compared after lower-casing

// Internal results of matching, recognised by identity; no validator returns them.
extern const char match_err_nomatch[];
extern const char match_err_inexact[];

// Applies the match map `map` (a map item) to `text`: NULL when every entry holds, a
// sentinel when one does not match, else an error text.
const char *cat_match(txt text, unsigned flags, const zbor_value *map);
// Compares `match` with the start of `text` (and, when `exact`, with all of it).
const char *match_from(txt text, unsigned flags, txt match, unsigned exact);
// The value of the hexadecimal digit at the start of `t`, advancing `t` by one; -1 when
// `t` is empty or starts with another character.
int hex_digit(txt *t);
// Removes the host's white space (space and tab) from both ends.
void txt_trim(txt *t);
// `dst` (may be NULL) becomes the text from *cursor up to the first character of `brk`
// before `end` (NULL: the string's NUL), *cursor moves past it or to `end`; returns
// whether such a character was found.
bool txt_next(txt *dst, const char **cursor, const char *end, const char *brk);

// ---- the wallet ----

#define TOKEN_MAGIC 0xD2212A2Eu
struct token {
	uint32_t magic;
	struct cwt cwt;
	const char *from;  // the provenance; referenced, not copied
	const char *err;   // the last error of this token
	ZCL_STRING claim_iss, claim_sub;
	ZCL_CBOR claim_aud;
	ZCL_TIME claim_exp, claim_nbf, claim_iat;
	ZCL_BLOB claim_cti;
	ZCL_INT claim_catv;
	ZCL_CBOR claim_catnip, claim_catu, claim_catm, claim_cath;
	TAILQ_ENTRY(token) list;
};

#define WALLET_MAGIC 0xB16E1720u
struct wallet {
	uint32_t magic;
	TAILQ_HEAD(wealth, token) tokens;  // import order
	const char *token_list;            // cached get_tokens text; NULL: to be rebuilt
	const char *err;                   // the last wallet-level error
};

#define CWT_FROM_UNDEFINED "<undefined>"
#define CWT_FROM_CAT_HEADER "cat-hdr"

// The task's wallet, made when missing, its errors cleared; NULL (and the task failed)
// when the workspace is exhausted. `fn` names the ZCL function for the message.
struct wallet *wallet_get(ZRT_CTX ctx, struct zmod_priv *slot, const char *fn);
// The wallet in the slot without touching it, or NULL.
struct wallet *wallet_peek(const struct zmod_priv *slot);
// The provenance check of a given `from`; a failure is stored as the wallet's error.
const char *wallet_check_from(struct wallet *w, const char *from);
// The first token of provenance `from` (after its check) or the first token.
const char *token_search(struct token **found, struct wallet *w, bool from_given, const char *from);
const char *wallet_alloc_token(ZRT_CTX ctx, struct token **tp, struct wallet *w, bool from_given,
			       const char *from, const char *fn);
// Decoders into checked readers over workspace bytes; NULL text counts as empty.
const char *cbor_import_hex(ZRT_CTX ctx, zbor *reader, const char *text);
const char *cbor_import_b64url(ZRT_CTX ctx, zbor *reader, const char *text, bool skip_ws);

// Judges the tokens of `w` (of provenance `from` when given): verified by the key set
// in `zcl_slot` first when given, then validated.
const char *wallet_validate(ZRT_CTX ctx, struct zmod_priv *zcl_slot, struct wallet *w,
			    const struct cwt_params *params, bool from_given, const char *from);
// Verifies one token against the program's key set.
const char *token_verify(ZRT_CTX ctx, struct zmod_priv *zcl_slot, struct token *t);

#endif
