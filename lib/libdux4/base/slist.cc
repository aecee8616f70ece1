// Pooled slot-index lists. Appends into the first array take no lock; the pool mutex is
// taken only to hand out or take back arrays.
#include "base/slist.h"

#include <climits>
#include <cstdlib>

#include "sys_internal.h"

static_assert(sizeof(dux4l_slist_arrayset) == 1528, "array set is the pool's unit of 1528 bytes");

namespace {

constexpr uint32_t kFree = 0xffffffffU;

void slist_pool_check(const dux4l_slist_pool *pool)
{
	ZAS_check_obj(pool, DUX4L_SLIST_POOL_MAGIC);
}

// Takes one array off the pool's free list, allocating a new set when it is empty.
dux4l_slist_array *slist_get_array(dux4l_slist_pool *pool)
{
	ZSYNC_mtx_lock(&pool->mtx);
	if (pool->arrays.first == nullptr) {
		auto *set =
		    static_cast<dux4l_slist_arrayset *>(calloc(1, sizeof(dux4l_slist_arrayset)));
		ZAS_assert(set != nullptr);
		set->next = pool->sets;
		pool->sets = set;
		// Stored whole: dux4l_slist_pool_usage reads it without the lock.
		__atomic_store_n(&pool->n_sets, pool->n_sets + 1, __ATOMIC_RELAXED);
		for (int i = 1; i < DUX4L_SLIST_SET_ARRAYS; i++) {
			dux4l_slist_array *a = &set->array[i];
			a->next = nullptr;
			if (pool->arrays.last == nullptr)
				pool->arrays.first = a;
			else
				pool->arrays.last->next = a;
			pool->arrays.last = a;
		}
		ZSYNC_mtx_unlock(&pool->mtx);
		return &set->array[0];
	}
	dux4l_slist_array *a = pool->arrays.first;
	pool->arrays.first = a->next;
	if (pool->arrays.first == nullptr)
		pool->arrays.last = nullptr;
	ZSYNC_mtx_unlock(&pool->mtx);
	return a;
}

}  // namespace

dux4l_slist_pool *dux4l_slist_pool_new(void)
{
	auto *pool = static_cast<dux4l_slist_pool *>(calloc(1, sizeof(dux4l_slist_pool)));
	ZAS_assert(pool != nullptr);
	pool->magic = DUX4L_SLIST_POOL_MAGIC;
	ZSYNC_mtx_init(&pool->mtx, dux4l_zsc_lck);
	return pool;
}

// The pool's last user frees it: no other thread can hold its lock any more.
void dux4l_slist_pool_destroy(dux4l_slist_pool **ppool) ZT_NO_THREAD_SAFETY_ANALYSIS
{
	ZAS_assert(ppool != nullptr);
	dux4l_slist_pool *pool = *ppool;
	*ppool = nullptr;
	slist_pool_check(pool);
	while (pool->sets != nullptr) {
		dux4l_slist_arrayset *set = pool->sets;
		pool->sets = set->next;
		free(set);
	}
	ZSYNC_mtx_fini(&pool->mtx);
	pool->magic = 0;
	free(pool);
}

// The store's allocator refreshes its gauge from here with the store mutex held, for every
// segment an object enters: a second lock inside that mutex would lengthen the section
// every requester waits for. n_sets changes only under the pool lock, each time stored as
// one word, so an atomic load sees a count the pool really had.
size_t dux4l_slist_pool_usage(dux4l_slist_pool *pool) ZT_NO_THREAD_SAFETY_ANALYSIS
{
	slist_pool_check(pool);
	const uint32_t n_sets = __atomic_load_n(&pool->n_sets, __ATOMIC_RELAXED);
	return (size_t)n_sets * sizeof(dux4l_slist_arrayset);
}

void dux4l_slist_pool_concat(dux4l_slist_pool *a, dux4l_slist_pool *b)
{
	slist_pool_check(a);
	slist_pool_check(b);
	ZSYNC_mtx_lock(&a->mtx);
	ZSYNC_mtx_lock(&b->mtx);
	if (b->sets != nullptr) {
		dux4l_slist_arrayset *last = b->sets;
		while (last->next != nullptr)
			last = last->next;
		last->next = a->sets;
		a->sets = b->sets;
		b->sets = nullptr;
	}
	__atomic_store_n(&a->n_sets, a->n_sets + b->n_sets, __ATOMIC_RELAXED);
	__atomic_store_n(&b->n_sets, 0, __ATOMIC_RELAXED);
	if (b->arrays.first != nullptr) {
		if (a->arrays.last == nullptr)
			a->arrays.first = b->arrays.first;
		else
			a->arrays.last->next = b->arrays.first;
		a->arrays.last = b->arrays.last;
		b->arrays.first = nullptr;
		b->arrays.last = nullptr;
	}
	ZSYNC_mtx_unlock(&b->mtx);
	ZSYNC_mtx_unlock(&a->mtx);
}

void dux4l_slist_init(dux4l_slist *list)
{
	ZAS_assert(list != nullptr);
	list->arrays.first = nullptr;
	list->arrays.last = nullptr;
	list->n = 0;
}

void dux4l_slist_append(dux4l_slist *list, dux4l_slist_pool *pool, uint32_t val, uint32_t extra)
{
	ZAS_assert(val <= SLIST_MAX);
	ZAS_assert(list != nullptr);
	ZAS_assert(pool != nullptr);
	ZAS_assert(list->n < UINT_MAX);
	dux4l_slist_array *first = list->arrays.first;
	if (first != nullptr) {
		for (int i = 0; i < DUX4L_SLIST_ARRAY_LEN; i++) {
			if (first->val[i] == kFree) {
				first->val[i] = val;
				first->extra[i] = extra;
				list->n++;
				return;
			}
		}
	}
	dux4l_slist_array *a = slist_get_array(pool);
	a->val[0] = val;
	a->extra[0] = extra;
	for (int i = 1; i < DUX4L_SLIST_ARRAY_LEN; i++)
		a->val[i] = kFree;
	a->next = first;
	list->arrays.first = a;
	if (list->arrays.last == nullptr)
		list->arrays.last = a;
	list->n++;
}

void dux4l_slist_reset(dux4l_slist *list, dux4l_slist_pool *pool)
{
	ZAS_assert(list != nullptr);
	slist_pool_check(pool);
	if (list->arrays.first != nullptr) {
		ZSYNC_mtx_lock(&pool->mtx);
		if (pool->arrays.last == nullptr)
			pool->arrays.first = list->arrays.first;
		else
			pool->arrays.last->next = list->arrays.first;
		pool->arrays.last = list->arrays.last;
		pool->arrays.last->next = nullptr;
		ZSYNC_mtx_unlock(&pool->mtx);
	}
	dux4l_slist_init(list);
}

void dux4l_slist_concat(dux4l_slist *list_a, dux4l_slist *list_b)
{
	ZAS_assert(list_a != nullptr);
	ZAS_assert(list_b != nullptr);
	ZAS_assert((unsigned long long)list_a->n + list_b->n <= UINT_MAX);
	if (list_b->arrays.first != nullptr) {
		if (list_a->arrays.last == nullptr)
			list_a->arrays.first = list_b->arrays.first;
		else
			list_a->arrays.last->next = list_b->arrays.first;
		list_a->arrays.last = list_b->arrays.last;
	}
	list_a->n += list_b->n;
	dux4l_slist_init(list_b);
}

void dux4l_slist_iterate(const dux4l_slist *list, dux4l_slist_iter_f *func, void *priv)
{
	ZAS_assert(list != nullptr);
	ZAS_assert(func != nullptr);
	uint32_t n = 0;
	for (const dux4l_slist_array *a = list->arrays.first; a != nullptr; a = a->next) {
		for (int i = 0; i < DUX4L_SLIST_ARRAY_LEN; i++) {
			if (a->val[i] == kFree)
				continue;
			n++;
			ZAS_assert(n <= list->n);
			(void)func(a->val[i], a->extra[i], priv);
		}
	}
}
