// Both backends are module-wide: programs share them, and each fetch keeps its own
// request (size and progress) in a task slot keyed by the generator.
#include "prng.h"

#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include "host/busyobj.h"
#include "host/cli.h"
#include "host/director.h"
#include "host/http.h"
#include "host/ws.h"
#include "host/zfp.h"
#include "host/zsl.h"
#include "zeltrop/zas.h"
#include "zeltrop/zrnd.h"
#include "zmod_prng_if.h"

namespace prng {

// Produces synthetic response bodies of a requested size, filled with zeros or random bytes, with
// no connection to a real server. A call in zcl_backend_fetch goes through prng_backend, which
// records the size for the task and returns the generator's director. The host then calls
// prng_gethdrs, which looks that record up under the same key, writes the head and pushes
// prng_zfp, whose pull function fills buffers until the size is reached. Load and discard events
// set up and clear the two generators, so a director is usable only while at least one program is
// loaded.
void FillZeros(void *buf, size_t len)
{
	memset(buf, 0, len);
}

// Every word is a plain call to the host's generator, one word a round. The generator
// keeps the thread's state in memory, so each draw reloads what the one before stored;
// measured, calling it from a register or several words a round makes the loads arrive
// early and costs about a tenth more per word than the call through the PLT stub.
void FillRandom(void *buf, size_t len)
{
	auto *p = static_cast<unsigned char *>(buf);
	unsigned char *end = p + len;
	// Single-byte draws up to the next 8-byte boundary: an address ending in 5 takes three. The
	// test on end stops a buffer that finishes before the boundary.
	while (p < end && (reinterpret_cast<uintptr_t>(p) & 7) != 0)
		*p++ = static_cast<unsigned char>(ZRND_xshiro128ss());
	// Comparing the remaining length avoids forming a pointer beyond the buffer. Thirteen aligned
	// bytes take one word here and five single draws below, six draws in all.
	for (; end - p >= 8; p += 8) {
		const uint64_t word = ZRND_xshiro128ss();
		memcpy(p, &word, sizeof word);
	}
	while (p < end)
		*p++ = static_cast<unsigned char>(ZRND_xshiro128ss());
}

}  // namespace prng

extern "C" {
// Process-wide, changed only by event calls on the command-line thread.
unsigned prng_load_count;
}

namespace {

typedef void prng_generate_f(void *buf, size_t len);

#define PRNG_GENERATOR_MAGIC 0xC076AB70u
struct prng_generator {
	unsigned magic;
	prng_generate_f *generate;
	struct director dir;
};

#define ZMOD_PRNG_PRIV_MAGIC 0xECB3F0FBu
struct zmod_prng_priv {
	unsigned magic;
	const struct prng_generator *generator;
	int64_t content_length;
	// Reset by prng_gethdrs and kept at or below content_length by the clamp in prng_be_pull.
	int64_t pulled_so_far;
};

struct prng_generator zeros_generator, random_generator;

// On entry *len is the room at ptr, on return the number of bytes written there.
enum zfp_status prng_be_pull(struct zfp_ctx *zc, struct zfp_entry *ze, void *ptr, ssize_t *len)
{
	(void)zc;
	ZAS_check_obj(ze, ZFP_ENTRY_MAGIC);
	auto *req = static_cast<struct zmod_prng_priv *>(ze->priv1);
	ZAS_check_obj(req, ZMOD_PRNG_PRIV_MAGIC);
	int64_t left = req->content_length - req->pulled_so_far;
	// Something is left on each legal call: a zero size never pushes this processor, and ZFP_END
	// goes out together with the last byte.
	ZAS_assert(left > 0 && *len >= 0);
	// A size of 13 pulled 3 bytes at a time gives 3, 3, 3, 3 and 1, and the fifth pull returns
	// ZFP_END.
	int64_t n = left < *len ? left : *len;
	req->generator->generate(ptr, static_cast<size_t>(n));
	*len = n;
	req->pulled_so_far += n;
	return req->pulled_so_far == req->content_length ? ZFP_END : ZFP_OK;
}

const struct zfp prng_zfp = {"PRNG_ZFP", nullptr, prng_be_pull, nullptr, nullptr};

void Respond(struct busyobj *bo, uint16_t status)
{
	http_PutResponse(bo->beresp, "HTTP/1.1", status, nullptr);
	http_TimeHeader(bo->beresp, "Date: ", bo->t_prev);
}

// Returns 0 for each status it writes, 405 and 503 included, and -1 only when the workspace cannot
// hold the http_conn.
int prng_gethdrs(const struct director *dir, struct worker *wrk, struct busyobj *bo)
{
	(void)wrk;
	ZAS_check_obj(dir, DIRECTOR_MAGIC);
	ZAS_check_obj(bo, BUSYOBJ_MAGIC);
	auto *gen = static_cast<const struct prng_generator *>(dir->priv);
	ZAS_check_obj(gen, PRNG_GENERATOR_MAGIC);
	ZAS_assert(bo->htc == nullptr);
	auto *htc = static_cast<struct http_conn *>(WS_Alloc(bo->ws, sizeof(struct http_conn)));
	if (htc == nullptr)
		return -1;
	*htc = {};
	htc->magic = HTTP_CONN_MAGIC;
	// The early returns below rely on this value; it becomes BS_LENGTH only once a processor is in
	// place to deliver the body.
	htc->body_status = BS_NONE;
	bo->htc = htc;

	const char *method = http_GetMethod(bo->bereq);
	if (method == nullptr || strcmp(method, "GET") != 0) {
		Respond(bo, 405);
		http_SetHeader(bo->beresp, "Allow: GET");
		return 0;
	}
	struct zmod_priv *slot = ZCL_TaskPrivLookup(nullptr, bo, gen);
	auto *req = slot != nullptr ? static_cast<struct zmod_prng_priv *>(slot->priv) : nullptr;
	// Reached without the backend function in this task (a director chosen some other
	// way): there is no size to answer with.
	if (req == nullptr) {
		Respond(bo, 503);
		return 0;
	}
	ZAS_check_obj(req, ZMOD_PRNG_PRIV_MAGIC);
	// An empty body is answered without processor or Content-Length, because prng_be_pull asserts
	// that at least one byte is left.
	if (req->content_length == 0) {
		Respond(bo, 200);
		return 0;
	}
	// Pushed before the 200 is written, so that a failure can still be turned into a 503.
	struct zfp_entry *entry = ZFP_Push(bo->zfc, &prng_zfp);
	if (entry == nullptr) {
		Respond(bo, 503);
		return 0;
	}
	Respond(bo, 200);
	http_PrintfHeader(bo->beresp, "Content-Length: %jd",
			  static_cast<intmax_t>(req->content_length));
	http_SetHeader(bo->beresp, "Content-Type: application/octet-stream");
	htc->body_status = BS_LENGTH;
	htc->content_length = req->content_length;
	req->pulled_so_far = 0;
	entry->priv1 = req;
	return 0;
}

// Also has to cope with a head that failed before htc was set. The http_conn came from the
// workspace, so it is not freed; clearing its magic makes a stale pointer fail its check.
void prng_be_finish(const struct director *dir, struct worker *wrk, struct busyobj *bo)
{
	(void)dir;
	(void)wrk;
	ZAS_check_obj(bo, BUSYOBJ_MAGIC);
	if (bo->htc == nullptr)
		return;
	ZAS_check_obj(bo->htc, HTTP_CONN_MAGIC);
	bo->htc->magic = 0;
	bo->htc = nullptr;
}

void prng_be_panic(const struct director *dir, struct zsb *zsb)
{
	(void)dir;
	(void)zsb;
}

// The name is borrowed and must outlive the generator, while zcl_name is a heap copy that
// ClearGenerator frees. dir.priv points back at the generator, which is how prng_gethdrs gets from
// director to generator.
void InitGenerator(struct prng_generator *gen, const char *name, prng_generate_f *generate)
{
	*gen = {};
	gen->magic = PRNG_GENERATOR_MAGIC;
	gen->generate = generate;
	gen->dir.magic = DIRECTOR_MAGIC;
	gen->dir.name = name;
	gen->dir.zcl_name = strdup(name);
	ZAS_assert(gen->dir.zcl_name != nullptr);
	gen->dir.gethdrs = prng_gethdrs;
	gen->dir.finish = prng_be_finish;
	gen->dir.panic = prng_be_panic;
	gen->dir.priv = gen;
}

void ClearGenerator(struct prng_generator *gen)
{
	gen->magic = 0;
	gen->dir.magic = 0;
	free(const_cast<char *>(gen->dir.zcl_name));
	gen->dir.zcl_name = nullptr;
}

ZCL_BACKEND prng_backend(ZRT_CTX ctx, ZCL_INT size, const struct prng_generator *gen)
{
	const char *name = gen->dir.name;
	if (ctx->method != ZCL_MET_BACKEND_FETCH) {
		ZRT_fail(ctx, "%s is only allowed in sub zcl_backend_fetch", name);
		return nullptr;
	}
	if (size < 0) {
		ZRT_fail(ctx, "Negative size in %s", name);
		return nullptr;
	}
	struct zmod_priv *slot = ZRT_priv_task(ctx, gen);
	if (slot == nullptr) {
		ZRT_fail(ctx, "Could not create priv");
		return nullptr;
	}
	auto *req = static_cast<struct zmod_prng_priv *>(slot->priv);
	// A second call in the same task reuses the record and the last size wins: 5 and then 7 yields
	// seven bytes.
	if (req != nullptr) {
		ZAS_check_obj(req, ZMOD_PRNG_PRIV_MAGIC);
		ZSLb(ctx->zsl, SLT_Debug, "%s overwriting previous settings", name);
	} else {
		req = static_cast<struct zmod_prng_priv *>(WS_Alloc(ctx->ws, sizeof *req));
		if (req == nullptr) {
			ZRT_fail(ctx, "Could not create priv for %s", name);
			return nullptr;
		}
		*req = {};
		req->magic = ZMOD_PRNG_PRIV_MAGIC;
		slot->priv = req;
	}
	req->generator = gen;
	req->content_length = size;
	return &gen->dir;
}

}  // namespace

extern "C" {

int prng_event(ZRT_CTX ctx, struct zmod_priv *priv, enum zcl_event_e event)
{
	(void)ctx;
	(void)priv;
	ZAS_assert(IS_CLI());
	switch (event) {
	case ZCL_EVENT_LOAD:
		// Two loads and two discards take the count through 1, 2, 1, 0: setup happens on the first
		// step and clearing on the last.
		if (prng_load_count++ == 0) {
			InitGenerator(&zeros_generator, "prng.zeros", prng::FillZeros);
			InitGenerator(&random_generator, "prng.fast_random", prng::FillRandom);
		}
		break;
	case ZCL_EVENT_DISCARD:
		ZAS_assert(prng_load_count > 0);
		if (--prng_load_count == 0) {
			ClearGenerator(&zeros_generator);
			ClearGenerator(&random_generator);
		}
		break;
	default: break;
	}
	return 0;
}

ZCL_BACKEND zmod_fast_random_backend(ZRT_CTX ctx, ZCL_INT size)
{
	return prng_backend(ctx, size, &random_generator);
}

ZCL_BACKEND zmod_zeros_backend(ZRT_CTX ctx, ZCL_INT size)
{
	return prng_backend(ctx, size, &zeros_generator);
}

}  // extern "C"
