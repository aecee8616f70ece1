// Counter segments: the key-count counter of a store and the counters of keys that ask
// for statistics, each a segment of its own described by a fixed JSON text.
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "kvstore_int.h"
#include "zeltrop/zct.h"

namespace kvmod {

namespace {

// The stat module parses these names and descriptions: their form is fixed.
constexpr char kPrefix[] = "KVSTORE.";
// The placeholders take, in order, the segment name, key, description, type, key and description.
// The arguments in kvstore_zsc_init must keep this order.
constexpr char kJson[] =
    "{  \"version\": \"1\",  \"name\": \"%s\",  \"oneliner\": \"\",  \"order\": 1000,  "
    "\"docs\": \"ZMOD kvstore\",  \"elements\": 1,  \"elem\": {    \"%s\": {      "
    "\"oneliner\": \"%s\",      \"type\": \"%s\",      \"format\": \"integer\",      "
    "\"ctype\": \"uint64_t\",      \"level\": \"diag\",      \"index\": 0,      "
    "\"name\": \"%s\",      \"docs\": \"%s\"    }  }}";
// Any change to the text of kJson changes this number too: kvstore_zsc_init sizes its buffer from
// it and asserts the exact length.
constexpr size_t kJsonFixed = 296;  // characters besides the six placeholders

void CheckZsc(const kvstore_zsc *z)
{
	if (z->magic != KVSTORE_ZSC_MAGIC)
		ZAS_fail_magic(zsc, KVSTORE_ZSC_MAGIC, z);
}

}  // namespace

// Returns null if no segment could be allocated, which callers treat as having no statistics. Key
// and description go into the JSON as they are, so they must already be valid inside a JSON
// string, and the lengths passed must match the texts.
kvstore_zsc *kvstore_zsc_init(const char *name, size_t name_len, const char *key, size_t key_len,
			      const char *docs, size_t docs_len, int gauge, const char *fmt, ...)
{
	ZAS_check_nonzero(name);
	ZAS_check_nonzero(docs);
	auto *z = static_cast<kvstore_zsc *>(calloc(1, sizeof(kvstore_zsc)));
	ZAS_check_nonzero(z);
	z->magic = KVSTORE_ZSC_MAGIC;
	// The size of the prefix includes its terminator: the name "abc" needs 3 + 9 = 12 bytes and
	// prints 11 characters.
	size_t name_sz = name_len + sizeof kPrefix;
	z->name = static_cast<char *>(malloc(name_sz));
	ZAS_check_nonzero(z->name);
	int n = snprintf(z->name, name_sz, "%s%s", kPrefix, name);
	ZAS_assert(n >= 0 && static_cast<size_t>(n) == name_len + 8);
	const char *type = gauge ? "gauge" : "counter";
	// Key and description appear twice. A name of 11 characters, key "hits", description "Hits"
	// and type "counter" give 296 + 11 + 8 + 8 + 7 + 1 = 331 bytes.
	size_t json_sz =
	    kJsonFixed + static_cast<size_t>(n) + 2 * key_len + 2 * docs_len + strlen(type) + 1;
	z->json = static_cast<char *>(malloc(json_sz));
	ZAS_check_nonzero(z->json);
	n = snprintf(z->json, json_sz, kJson, z->name, key, docs, type, key, docs);
	ZAS_assert(n > 0 && static_cast<size_t>(n) == json_sz - 1);
	va_list ap;
	va_start(ap, fmt);
	void *block = ZRT_ZSC_Allocv(nullptr, &z->zsc_seg, z->name, sizeof(kvstore_zsc_count),
				     z->json, json_sz - 1, fmt, ap);
	va_end(ap);
	if (block == nullptr) {
		free(z->json);
		free(z->name);
		z->magic = 0;
		free(z);
		return nullptr;
	}
	z->counter = static_cast<kvstore_zsc_count *>(block);
	return z;
}

void kvstore_zsc_free(kvstore_zsc *z)
{
	if (z == nullptr)
		return;
	CheckZsc(z);
	// The segment goes first, as this call still needs the name that is freed below.
	ZRT_ZSC_Destroy(z->name, z->zsc_seg);
	free(z->json);
	free(z->name);
	z->magic = 0;
	free(z);
}

void kvstore_zsc_assign(kvstore_zsc *z, int64_t value)
{
	if (z == nullptr)
		return;
	CheckZsc(z);
	// The segment's field is unsigned, so a negative value is shown as 0; -1 would otherwise
	// appear as 18446744073709551615.
	__atomic_store_n(&z->counter->count, value < 0 ? 0 : static_cast<uint64_t>(value),
			 __ATOMIC_RELAXED);
}

// A null `z` counts nothing, so stores without a key counter need no check of their own.
void kvstore_zsc_add(kvstore_zsc *z, uint64_t n)
{
	if (z == nullptr)
		return;
	CheckZsc(z);
	__atomic_add_fetch(&z->counter->count, n, __ATOMIC_RELAXED);
}

void kvstore_zsc_sub(kvstore_zsc *z, uint64_t n)
{
	if (z == nullptr)
		return;
	CheckZsc(z);
	__atomic_sub_fetch(&z->counter->count, n, __ATOMIC_RELAXED);
}

void kvstore_zsc_control(kvstore_zsc *z, int reveal)
{
	if (z == nullptr)
		return;
	CheckZsc(z);
	if (reveal)
		ZRT_ZSC_Reveal(z->zsc_seg);
	else
		ZRT_ZSC_Hide(z->zsc_seg);
}

// Returns null if the text can stand inside a JSON string, otherwise a pointer to the first
// character that cannot. A null text passes, and a bad escape is reported at its backslash.
const char *kvstore_valid_json_str(const char *text)
{
	if (text == nullptr)
		return nullptr;
	const unsigned char *p = reinterpret_cast<const unsigned char *>(text);
	while (*p != '\0') {
		if (*p == '"' || *p < 0x20)
			return reinterpret_cast<const char *>(p);
		if (*p != '\\') {
			p++;
			continue;
		}
		unsigned char c = p[1];
		// The zero byte is excluded first because strchr would find it as the end of its own list,
		// and the scan would then step past the end of the text.
		if (c != '\0' && strchr("\"/\\bfnrt", c) != nullptr) {
			p += 2;
			continue;
		}
		if (c == 'u') {
			int i = 0;
			while (i < 4 && (zct_typtab[p[2 + i]] & ZCT_HEX))
				i++;
			if (i == 4) {
				p += 6;
				continue;
			}
		}
		return reinterpret_cast<const char *>(p);
	}
	return nullptr;
}

}  // namespace kvmod
