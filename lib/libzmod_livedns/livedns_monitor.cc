// Monitors: a subscription to a DNS group that keeps a copy of the group's latest
// endpoint records for ZCL to read.
#include <cstdlib>
#include <cstring>

#include "livedns.h"
#include "zeltrop/zas.h"

namespace {

// Mirrors a DNS group's endpoint records into memory the monitor owns, so that ZCL can read them
// at any time. The library calls MonitorUpdate, which replaces the whole list and the TTL under
// update_mtx; the getters format that list into the task's workspace under the same lock.
// Subscribing and teardown go through tag_mtx instead. No code here holds update_mtx while calling
// the library's subscription functions: the callback takes it under the library lock, and the
// opposite order could deadlock.
struct zmod_livedns_monitor *MonitorOf(struct zmod_livedns_monitor *m)
{
	ZAS_check_obj(m, LIVEDNS_MONITOR_MAGIC);
	return m;
}

char *CopyText(const char *s)
{
	if (s == nullptr)
		return nullptr;
	char *c = strdup(s);
	ZAS_check_nonzero(c);
	return c;
}

// A deep copy, since the source belongs to the library and the monitor reads its records long
// after the callback has returned. Absent addresses stay null through calloc, and the list link is
// left for the caller to set.
struct endpoint_info *MonitorInfoAlloc(const struct endpoint_info *src)
{
	ZAS_check_obj(src, ENDPOINT_INFO_MAGIC);
	auto *info = static_cast<struct endpoint_info *>(calloc(1, sizeof(struct endpoint_info)));
	ZAS_check_nonzero(info);
	info->magic = ENDPOINT_INFO_MAGIC;
	info->addr_a = CopyText(src->addr_a);
	info->addr_aaaa = CopyText(src->addr_aaaa);
	if (src->zsa4 != nullptr) {
		info->zsa4 = ZSA_Clone(src->zsa4);
		ZAS_check_nonzero(info->zsa4);
	}
	if (src->zsa6 != nullptr) {
		info->zsa6 = ZSA_Clone(src->zsa6);
		ZAS_check_nonzero(info->zsa6);
	}
	info->state = src->state;
	info->priority = src->priority;
	info->weight = src->weight;
	memcpy(info->hash, src->hash, sizeof info->hash);
	return info;
}

void MonitorInfoFree(struct endpoint_info *info)
{
	ZAS_check_obj(info, ENDPOINT_INFO_MAGIC);
	free(info->addr_a);
	free(info->addr_aaaa);
	free(info->zsa4);
	free(info->zsa6);
	info->magic = 0;
	free(info);
}

// update_mtx held.
void FreeCopies(struct zmod_livedns_monitor *m)
{
	struct endpoint_info *info;
	while ((info = TAILQ_FIRST(&m->info_list.head)) != nullptr) {
		// Unlinked before it is freed, because the link lives inside the record.
		TAILQ_REMOVE(&m->info_list.head, info, list);
		MonitorInfoFree(info);
	}
}

void MonitorUpdate(struct endpoint_info_list *list, struct endpoint_hints *hints, void *priv)
{
	auto *m = MonitorOf(static_cast<struct zmod_livedns_monitor *>(priv));
	ZAS_check_obj(list, ENDPOINT_INFO_LIST_MAGIC);
	ZAS_check_obj(hints, ENDPOINT_HINTS_MAGIC);
	ZAS_syscall_ok(pthread_mutex_lock(&m->update_mtx));
	// The old copies go and the new ones come within one hold of the lock, so a reader sees either
	// the former set or the new one, never a mix. An empty list leaves the monitor empty.
	FreeCopies(m);
	struct endpoint_info *info;
	TAILQ_FOREACH(info, &list->head, list)
	{
		struct endpoint_info *copy = MonitorInfoAlloc(info);
		TAILQ_INSERT_TAIL(&m->info_list.head, copy, list);
	}
	m->ttl.store(hints->ttl);
	ZAS_syscall_ok(pthread_mutex_unlock(&m->update_mtx));
}

// tag_mtx held.
void Withdraw(struct zmod_livedns_monitor *m)
{
	// The library is given the same tag, program, callback and monitor as at subscription, so
	// dns_group and zcl must still hold the old values when this runs.
	if (m->dns_group != nullptr)
		ADNS_unsubscribe(m->dns_group, m->zcl, MonitorUpdate, m);
}

constexpr char kHashAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";

void AppendRecord(zsb *b, const struct endpoint_info *info, ZCL_ENUM format)
{
	if (format == zmod_enum_hash) {
		char text[ENDPOINT_INFO_HASH_LEN];
		// The remainder keeps the index within the 62 characters and off the terminating zero: 61
		// gives '9', 62 starts again at 'A' and 70 gives 'I'.
		for (size_t i = 0; i < ENDPOINT_INFO_HASH_LEN; i++)
			text[i] = kHashAlphabet[info->hash[i] % 62];
		// Added by length, as text has no terminating zero.
		ZSB_bcat(b, text, sizeof text);
		return;
	}
	ZAS_assert(info->addr_a != nullptr || info->addr_aaaa != nullptr);
	// With addresses X and Y, port 80 on both, priority 1 and weight 10, the record reads
	// "sa4:X:80-sa6:Y:80-pri:1-wgt:10". With X alone it is "sa4:X:80-pri:1-wgt:10". An address
	// without a socket address shows port 0.
	if (info->addr_a != nullptr)
		ZSB_printf(b, "sa4:%s:%d", info->addr_a,
			   info->zsa4 != nullptr ? static_cast<int>(ZSA_Port(info->zsa4)) : 0);
	if (info->addr_a != nullptr && info->addr_aaaa != nullptr)
		ZSB_cat(b, "-");
	if (info->addr_aaaa != nullptr)
		ZSB_printf(b, "sa6:%s:%d", info->addr_aaaa,
			   info->zsa6 != nullptr ? static_cast<int>(ZSA_Port(info->zsa6)) : 0);
	ZSB_printf(b, "-pri:%d-wgt:%d", info->priority, info->weight);
}

enum endpoint_info_state StateOf(ZCL_ENUM state)
{
	if (state == zmod_enum_new)
		return ENDPOINT_INFO_NEW;
	if (state == zmod_enum_present)
		return ENDPOINT_INFO_PRESENT;
	if (state == zmod_enum_updated)
		return ENDPOINT_INFO_UPDATED;
	// The last value is asserted and not assumed, so an unknown state stops here and is not
	// reported as removed.
	ZAS_assert_text(state == zmod_enum_removed, "an ENUM value of the state");
	return ENDPOINT_INFO_REMOVED;
}

ZCL_STRING MonitorInfoToString(ZRT_CTX ctx, struct zmod_livedns_monitor *m, ZCL_ENUM state,
			       ZCL_ENUM format)
{
	const enum endpoint_info_state want = StateOf(state);
	zsb buffer;
	// The buffer is built in the workspace, so it is opened before the lock and a full workspace
	// can return without an unlock.
	zsb *b = WS_ZSB_new(&buffer, ctx->ws);
	if (b == nullptr) {
		ZRT_fail(ctx, "zmod_livedns: out of workspace");
		return nullptr;
	}
	ZAS_syscall_ok(pthread_mutex_lock(&m->update_mtx));
	bool first = true;
	const struct endpoint_info *info;
	TAILQ_FOREACH(info, &m->info_list.head, list)
	{
		if (info->state != want)
			continue;
		// Written before each match but the first, so skipped records leave no stray separator.
		if (!first)
			ZSB_cat(b, ", ");
		first = false;
		AppendRecord(b, info, format);
	}
	ZAS_syscall_ok(pthread_mutex_unlock(&m->update_mtx));
	// Finishing needs no lock, as the text no longer refers to the records. Text that outgrew the
	// workspace shows up only here, as null.
	char *text = WS_ZSB_finish(b, ctx->ws, nullptr);
	if (text == nullptr)
		ZRT_fail(ctx, "zmod_livedns: out of workspace");
	return text;
}

}  // namespace

extern "C" {

void zmod_monitor__init(ZRT_CTX ctx, struct zmod_livedns_monitor **mp, const char *zcl_name)
{
	ZAS_check_obj(ctx, ZRT_CTX_MAGIC);
	ZAS_check_nonzero(mp);
	ZAS_check_zero(*mp);
	(void)zcl_name;
	auto *m = new struct zmod_livedns_monitor();
	m->magic = LIVEDNS_MONITOR_MAGIC;
	ZAS_syscall_ok(pthread_mutex_init(&m->update_mtx, nullptr));
	ZAS_syscall_ok(pthread_mutex_init(&m->tag_mtx, nullptr));
	// MonitorUpdate and the readers walk this list without testing for a first use, so it must be
	// a valid empty list from the start.
	m->info_list.magic = ENDPOINT_INFO_LIST_MAGIC;
	TAILQ_INIT(&m->info_list.head);
	m->ttl.store(0);
	*mp = m;
}

void zmod_monitor__fini(struct zmod_livedns_monitor **mp)
{
	ZAS_check_nonzero(mp);
	struct zmod_livedns_monitor *m = *mp;
	*mp = nullptr;
	MonitorOf(m);
	ZAS_syscall_ok(pthread_mutex_lock(&m->tag_mtx));
	// Withdrawn before the copies are freed and the locks destroyed, since the callback uses both.
	Withdraw(m);
	free(m->dns_group);
	m->dns_group = nullptr;
	ZAS_syscall_ok(pthread_mutex_unlock(&m->tag_mtx));
	ZAS_syscall_ok(pthread_mutex_lock(&m->update_mtx));
	FreeCopies(m);
	ZAS_syscall_ok(pthread_mutex_unlock(&m->update_mtx));
	ZAS_syscall_ok(pthread_mutex_destroy(&m->update_mtx));
	ZAS_syscall_ok(pthread_mutex_destroy(&m->tag_mtx));
	m->magic = 0;
	delete m;
}

ZCL_VOID zmod_monitor_subscribe(ZRT_CTX ctx, struct zmod_livedns_monitor *m, ZCL_STRING tag)
{
	ZAS_check_obj(ctx, ZRT_CTX_MAGIC);
	MonitorOf(m);
	if (tag == nullptr || *tag == '\0') {
		ZRT_fail(ctx, "zmod_livedns: dns_group was empty");
		return;
	}
	ZAS_syscall_ok(pthread_mutex_lock(&m->tag_mtx));
	// A new subscription replaces the old one, which is withdrawn first. If the new one is then
	// refused, the monitor is left with none and the former is not restored.
	Withdraw(m);
	const enum adns_err err = ADNS_subscribe(tag, ctx->zcl, MonitorUpdate, m);
	free(m->dns_group);
	m->dns_group = nullptr;
	if (err != ADNS_ERR_NONE) {
		m->update_cb = nullptr;
		ZAS_syscall_ok(pthread_mutex_unlock(&m->tag_mtx));
		ZRT_fail(ctx, "zmod_livedns: failed to subscribe (%s)", ADNS_err(err));
		return;
	}
	// The monitor keeps its own copy, because the tag comes from the caller and is needed again at
	// withdrawal.
	m->dns_group = CopyText(tag);
	m->zcl = ctx->zcl;
	m->update_cb = MonitorUpdate;
	ZAS_syscall_ok(pthread_mutex_unlock(&m->tag_mtx));
}

ZCL_VOID zmod_monitor_unsubscribe(ZRT_CTX ctx, struct zmod_livedns_monitor *m)
{
	ZAS_check_obj(ctx, ZRT_CTX_MAGIC);
	MonitorOf(m);
	ZAS_syscall_ok(pthread_mutex_lock(&m->tag_mtx));
	Withdraw(m);
	ZAS_syscall_ok(pthread_mutex_unlock(&m->tag_mtx));
}

ZCL_STRING zmod_monitor_get_info(ZRT_CTX ctx, struct zmod_livedns_monitor *m, ZCL_ENUM state,
				 ZCL_ENUM format)
{
	ZAS_check_obj(ctx, ZRT_CTX_MAGIC);
	return MonitorInfoToString(ctx, MonitorOf(m), state, format);
}

ZCL_STRING zmod_monitor_get_new_info(ZRT_CTX ctx, struct zmod_livedns_monitor *m)
{
	ZAS_check_obj(ctx, ZRT_CTX_MAGIC);
	return MonitorInfoToString(ctx, MonitorOf(m), zmod_enum_new, zmod_enum_string);
}

ZCL_STRING zmod_monitor_get_present_info(ZRT_CTX ctx, struct zmod_livedns_monitor *m)
{
	ZAS_check_obj(ctx, ZRT_CTX_MAGIC);
	return MonitorInfoToString(ctx, MonitorOf(m), zmod_enum_present, zmod_enum_string);
}

ZCL_STRING zmod_monitor_get_updated_info(ZRT_CTX ctx, struct zmod_livedns_monitor *m)
{
	ZAS_check_obj(ctx, ZRT_CTX_MAGIC);
	return MonitorInfoToString(ctx, MonitorOf(m), zmod_enum_updated, zmod_enum_string);
}

ZCL_STRING zmod_monitor_get_removed_info(ZRT_CTX ctx, struct zmod_livedns_monitor *m)
{
	ZAS_check_obj(ctx, ZRT_CTX_MAGIC);
	return MonitorInfoToString(ctx, MonitorOf(m), zmod_enum_removed, zmod_enum_string);
}

ZCL_DURATION zmod_monitor_get_ttl(ZRT_CTX ctx, struct zmod_livedns_monitor *m)
{
	ZAS_check_obj(ctx, ZRT_CTX_MAGIC);
	// Read without update_mtx, which the atomic allows; it is 0 until the first update arrives.
	return MonitorOf(m)->ttl.load();
}

}  // extern "C"
