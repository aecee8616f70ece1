// The director object: construction, destruction, static backends, the identity fields
// and the module's event function.
#include <cstdlib>
#include <cstring>
#include <string>

#include "asyncdns/adns.h"
#include "dirmux.h"
#include "peerlist/nodes.h"
#include "zeltrop/zas.h"

// Builds, finalises and fills the director object. Construction hangs the module's health, resolve
// and fetch-duration functions on a host director whose priv points back to the object, and
// dirmux_of follows that pointer whenever the host calls in. Static backends are appended to zdir
// during zcl_init, each under its own 32-byte hash, by which the identity code later looks entries
// up. Finalisation undoes this in an order that stops the subscription before the memory and lock
// it uses go away.
const struct director dirmux_dummy = [] {
	struct director d = {};
	d.magic = DIRECTOR_MAGIC;
	d.name = "dirmux_dummy";
	d.zcl_name = "dirmux_dummy";
	return d;
}();

// The test is by address, so a copy of the dummy would not count as a placeholder.
bool dirmux_is_placeholder(const struct director *be)
{
	return be == &dirmux_dummy;
}

struct zmod_dirmux_director *dirmux_of(const struct director *dir)
{
	ZAS_check_obj(dir, DIRECTOR_MAGIC);
	auto *d = static_cast<struct zmod_dirmux_director *>(dir->priv);
	ZAS_check_obj(d, DIRMUX_DIRECTOR_MAGIC);
	return d;
}

// Takes no lock itself: on a subscribed director the caller holds rwlock, and the pointer is good
// just until the array is grown or swapped.
const struct dirmux_dir *dirmux_dir_find(const struct zmod_dirmux_director *d, const uint8_t *hash)
{
	for (uint32_t i = 0; i < d->n_be; i++)
		if (dirmux_hash_eq(d->zdir[i].hash.h8, hash))
			return &d->zdir[i];
	return nullptr;
}

enum dirmux_identity_e dirmux_identity_status(const struct zmod_dirmux_director *d)
{
	// The acquire pairs with the release store made when the status changes; the identity bytes
	// themselves are still read through dirmux_identity_read.
	return __atomic_load_n(&d->id_status, __ATOMIC_ACQUIRE);
}

void dirmux_identity_read(struct zmod_dirmux_director *d, struct dirmux_identity_view *out)
{
	ZAS_syscall_ok(pthread_rwlock_rdlock(&d->rwlock));
	out->status = d->id_status;
	out->identity = d->identity;
	out->collapsed = d->identity_collapsed;
	ZAS_syscall_ok(pthread_rwlock_unlock(&d->rwlock));
}

extern "C" {

int zmod_event(ZRT_CTX ctx, struct zmod_priv *priv, enum zcl_event_e event)
{
	(void)priv;
	ZAS_check_obj(ctx, ZRT_CTX_MAGIC);
	ADNS_event(ctx->zcl, event);
	NODES_event(ctx->zcl, event);
	dirmux_store_event(event);
	return 0;
}

void zmod_director__init(ZRT_CTX ctx, struct zmod_dirmux_director **dp, const char *zcl_name,
			 ZCL_ENUM type)
{
	ZAS_check_obj(ctx, ZRT_CTX_MAGIC);
	ZAS_check_nonzero(dp);
	// The caller's slot must start out NULL, otherwise a live object would be overwritten and
	// lost.
	ZAS_check_zero(*dp);
	ZAS_check_nonzero(zcl_name);
	auto *d = static_cast<struct zmod_dirmux_director *>(
	    calloc(1, sizeof(struct zmod_dirmux_director)));
	ZAS_check_nonzero(d);
	d->magic = DIRMUX_DIRECTOR_MAGIC;
	d->dir = static_cast<struct director *>(calloc(1, sizeof *d->dir));
	ZAS_check_nonzero(d->dir);
	d->dir->magic = DIRECTOR_MAGIC;
	ZAS_syscall_ok(pthread_rwlock_init(&d->rwlock, nullptr));

	d->dir->name = "dirmux";
	// Our own copy of the name, released in the fini; the caller's text need not outlive this
	// call.
	d->dir->zcl_name = strdup(zcl_name);
	ZAS_check_nonzero(d->dir->zcl_name);
	d->dir->healthy = dirmux_healthy;
	d->dir->resolve = dirmux_resolve;
	d->dir->fetch_duration = dirmux_fetch_duration;
	d->dir->priv = d;
	d->dir->admin_health = ZDI_AH_HEALTHY;

	// The zeroed subtype level keeps a count of 0, which tells RefreshTypes to score the type
	// level alone until a subtype is set.
	d->types[DIRMUX_LEVEL_TYPE].t = type;
	dirmux_store_init(&d->id_store);

	const std::string name = std::string("dirmux.") + zcl_name;
	d->obs_receiver = OBSTRY_GetOrCreate(&OBSTRY_simple_duration_machine, 2, name.c_str(),
					     "dirmux_ttfb", nullptr, 0, 1);
	ZAS_check_obj(d->obs_receiver, OBSTRY_RECEIVER_MAGIC);
	*dp = d;
}

void zmod_director__fini(struct zmod_dirmux_director **dp)
{
	ZAS_check_nonzero(dp);
	struct zmod_dirmux_director *d = *dp;
	*dp = nullptr;
	ZAS_check_obj(d, DIRMUX_DIRECTOR_MAGIC);
	// First of all steps: update callbacks write zdir and take rwlock from another thread, so both
	// must outlive the subscription.
	dirmux_unsubscribe(d);
	dirmux_store_fini(d->id_store);
	d->id_store = nullptr;
	if (d->obs_receiver != nullptr) {
		OBSTRY_Release(&d->obs_receiver);
		ZAS_check_zero(d->obs_receiver);
	}
	free(d->host_header);
	for (uint32_t i = 0; i < d->n_be; i++)
		d->zdir[i].magic = 0;
	free(d->zdir);
	ZAS_syscall_ok(pthread_rwlock_destroy(&d->rwlock));
	free(const_cast<char *>(d->dir->zcl_name));
	d->dir->magic = 0;
	free(d->dir);
	d->magic = 0;
	free(d);
}

ZCL_VOID zmod_director_add_backend(ZRT_CTX ctx, struct zmod_dirmux_director *d,
				   struct zmod_director_add_backend_arg *arg)
{
	ZAS_check_obj(ctx, ZRT_CTX_MAGIC);
	ZAS_check_obj(d, DIRMUX_DIRECTOR_MAGIC);
	ZAS_check_nonzero(arg);
	if (ctx->method != ZCL_MET_INIT) {
		ZRT_fail(ctx, "dirmux: backends can only be added in zcl_init");
		return;
	}
	if (arg->be == nullptr) {
		ZRT_fail(ctx, "dirmux: NULL backend cannot be added");
		return;
	}
	ZAS_check_obj(arg->be, DIRECTOR_MAGIC);
	// A tag marks a subscribed director, whose array is replaced wholesale by updates; a static
	// entry would not survive there.
	if (d->tag != nullptr) {
		ZRT_fail(ctx, "dirmux: mixing static and dynamic backends");
		return;
	}
	if (d->n_be == d->zdir_room) {
		const uint32_t room = d->zdir_room + 1;
		auto *z = static_cast<struct dirmux_dir *>(
		    realloc(d->zdir, room * sizeof(struct dirmux_dir)));
		ZAS_check_nonzero(z);
		d->zdir = z;
		d->zdir_room = room;
	}
	// The new entry is built in the slot just past the count and stays invisible until n_be is
	// raised. A failing return below therefore needs no undo: with n_be 2 and room 3, the next
	// call skips the realloc and writes slot 2 again.
	struct dirmux_dir *e = &d->zdir[d->n_be];
	memset(e, 0, sizeof *e);
	e->magic = DIRMUX_DIR_MAGIC;
	e->backend = arg->be;
	e->weight = arg->weight;
	e->priority = arg->priority;
	if (arg->valid_hash) {
		if (arg->hash == nullptr || arg->hash->priv == nullptr) {
			ZRT_fail(ctx, "dirmux: hash is NULL");
			return;
		}
		if (arg->hash->len != static_cast<long>(sizeof e->hash)) {
			ZRT_fail(ctx, "dirmux: hash is %d bytes (expected %zd)",
				 static_cast<int>(arg->hash->len),
				 static_cast<ssize_t>(sizeof e->hash));
			return;
		}
		dirmux_hash_cpy(&e->hash, static_cast<const uint8_t *>(arg->hash->priv));
	} else {
		// Without an explicit hash the backend's name is hashed, so set_identity given that same
		// name as a string finds this entry.
		dirmux_hash_string(&e->hash, arg->be->zcl_name ? arg->be->zcl_name : "");
	}
	// Hashes have to be unique, since lookups by hash return the first match. The search covers
	// n_be entries and so does not meet the new one.
	const struct dirmux_dir *same = dirmux_dir_find(d, e->hash.h8);
	if (same != nullptr) {
		ZRT_fail(ctx, "dirmux: can't insert %s as it has the same hash as %s",
			 arg->be->zcl_name, same->backend->zcl_name);
		return;
	}
	d->n_be++;
	// The type level's count follows the number of entries, so a sort at that level spans all of
	// them.
	d->types[DIRMUX_LEVEL_TYPE].n = d->n_be;
}

ZCL_BACKEND zmod_director_backend(ZRT_CTX ctx, struct zmod_dirmux_director *d)
{
	(void)ctx;
	ZAS_check_obj(d, DIRMUX_DIRECTOR_MAGIC);
	return d->dir;
}

}  // extern "C"
