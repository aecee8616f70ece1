// Endpoint records and endpoint strings. Every broken precondition and failed
// allocation ends the process through the assertion reporter, the one host service this
// library takes.
#include <cstdlib>
#include <cstring>

#include "hostport/endpoint_info.h"
#include "zeltrop/zas.h"

namespace {

// Object check with ZAS_Fail only (ZAS_check_obj reports through ZAS_Fail_Dump).
#define HP_check_obj(obj, want)                                                                    \
	do {                                                                                       \
		ZAS__check_magic_literal(want);                                                    \
		if ((obj) == nullptr)                                                              \
			ZAS_Fail(__func__, ZAS_FILE, __LINE__, "(" #obj ") != NULL", ZAS_ASSERT);  \
		if ((obj)->magic != (want)) {                                                      \
			char hp_text_[ZAS__MAGIC_TEXT_MAX];                                        \
			ZAS_Fail(__func__, ZAS_FILE, __LINE__,                                     \
				 ZAS_magic_cond(obj, want, hp_text_), ZAS_ASSERT);                 \
		}                                                                                  \
	} while (0)

// A null text stays null, so an absent address or name remains distinct from an empty one, which
// yields an allocated empty string.
char *CopyOrNull(const char *text)
{
	if (text == nullptr)
		return nullptr;
	char *copy = strdup(text);
	ZAS_check_nonzero(copy);
	return copy;
}

// Copies at most len bytes and adds the terminator, so a host or port can be cut out of the middle
// of a longer string. A len of 0 gives an empty string, not null. The caller frees the result.
char *CopyOf(const char *text, size_t len)
{
	char *copy = strndup(text, len);
	ZAS_check_nonzero(copy);
	return copy;
}

// Maps a state to the list counter that tracks it. ENDPOINT_INFO__NONE has no counter and ends in
// the default branch, which stops the process.
uint32_t *Counter(struct endpoint_info_list *list, enum endpoint_info_state state)
{
	switch (state) {
	case ENDPOINT_INFO_NEW: return &list->n_new;
	case ENDPOINT_INFO_PRESENT: return &list->n_present;
	case ENDPOINT_INFO_UPDATED: return &list->n_updated;
	case ENDPOINT_INFO_REMOVED: return &list->n_removed;
	default: ZAS_Fail(__func__, ZAS_FILE, __LINE__, "Info state unknown", ZAS_WRONG);
	}
}

}  // namespace

extern "C" {

// Strings and hash are copied, but the two socket addresses are moved: the record takes the
// pointers and the caller's are set to null, so they have one owner. Either may be null. The new
// record is in no counted state until endpoint_info_state_set.
struct endpoint_info *endpoint_info_alloc(const char *addr_a, const char *addr_aaaa,
					  struct suckaddr **zsa4, struct suckaddr **zsa6,
					  uint16_t priority, uint16_t weight,
					  const unsigned char *hash, const char *host,
					  const char *be_name, uint32_t is_ssl,
					  enum endpoint_ssl_verify_peer ssl_verify_peer)
{
	ZAS_check_nonzero(hash);
	ZAS_check_nonzero(zsa4);
	ZAS_check_nonzero(zsa6);
	auto *info = static_cast<struct endpoint_info *>(calloc(1, sizeof(struct endpoint_info)));
	ZAS_check_nonzero(info);
	info->magic = ENDPOINT_INFO_MAGIC;
	info->addr_a = CopyOrNull(addr_a);
	info->addr_aaaa = CopyOrNull(addr_aaaa);
	info->host = CopyOrNull(host);
	info->be_name = CopyOrNull(be_name);
	info->zsa4 = *zsa4;
	*zsa4 = nullptr;
	info->zsa6 = *zsa6;
	*zsa6 = nullptr;
	info->priority = priority;
	info->weight = weight;
	// The hash is raw bytes of fixed length, so the caller must supply at least
	// ENDPOINT_INFO_HASH_LEN of them.
	memcpy(info->hash, hash, ENDPOINT_INFO_HASH_LEN);
	info->is_ssl = is_ssl;
	info->ssl_verify_peer = ssl_verify_peer;
	info->state = ENDPOINT_INFO__NONE;
	return info;
}

// Clears the caller's pointer before freeing. No list counter is adjusted here, so a record that
// is still counted needs endpoint_info_state_clear first.
void endpoint_info_free(struct endpoint_info **infop)
{
	ZAS_check_nonzero(infop);
	struct endpoint_info *info = *infop;
	*infop = nullptr;
	HP_check_obj(info, ENDPOINT_INFO_MAGIC);
	free(info->zsa4);
	free(info->zsa6);
	free(info->addr_a);
	free(info->addr_aaaa);
	free(info->host);
	free(info->be_name);
	info->magic = 0;
	free(info);
}

// Only counts the new state up; the old one is not counted down. To go from NEW to PRESENT, clear
// first (n_new drops by 1), then set (n_present rises by 1).
void endpoint_info_state_set(struct endpoint_info_list *list, struct endpoint_info *info,
			     enum endpoint_info_state state)
{
	HP_check_obj(list, ENDPOINT_INFO_LIST_MAGIC);
	HP_check_obj(info, ENDPOINT_INFO_MAGIC);
	uint32_t *counter = Counter(list, state);
	info->state = state;
	(*counter)++;
}

// The record must hold a state set on this same list: a record in ENDPOINT_INFO__NONE stops the
// process in Counter.
void endpoint_info_state_clear(struct endpoint_info_list *list, struct endpoint_info *info)
{
	HP_check_obj(list, ENDPOINT_INFO_LIST_MAGIC);
	HP_check_obj(info, ENDPOINT_INFO_MAGIC);
	uint32_t *counter = Counter(list, info->state);
	(*counter)--;
	info->state = ENDPOINT_INFO__NONE;
}

void endpoint_parse_host(const char *text, char **host, char **port, uint32_t *is_ssl)
{
	ZAS_check_nonzero(text);
	ZAS_check_nonzero(host);
	ZAS_check_nonzero(port);
	ZAS_check_nonzero(is_ssl);
	// Both outputs must start null, so no earlier string is overwritten and leaked.
	ZAS_check_zero(*host);
	ZAS_check_zero(*port);
	*is_ssl = 0;
	const char *default_port = nullptr;
	if (strncmp(text, "http://", 7) == 0) {
		text += 7;
		default_port = "80";
	} else if (strncmp(text, "https://", 8) == 0) {
		text += 8;
		default_port = "443";
		*is_ssl = 1;
	}
	// A ':' in a path never counts: the path goes before any port is looked for.
	const size_t len = strcspn(text, "/");
	const char *end = text + len;
	// The search stops at the path, so a ']' after the first '/' is not taken for the closing
	// bracket.
	const char *close =
	    text[0] == '[' ? static_cast<const char *>(memchr(text, ']', len)) : nullptr;
	const char *port_text = default_port;
	size_t port_len = port_text != nullptr ? strlen(port_text) : 0;
	if (close != nullptr) {
		*host = CopyOf(text + 1, static_cast<size_t>(close - text - 1));
		if (close[1] == ':' && close + 2 < end) {
			port_text = close + 2;
			port_len = static_cast<size_t>(end - port_text);
		}
	} else {
		const char *colon = nullptr;
		// The last colon wins. In "example.com:8080" it is at index 11, giving an 11-character
		// host and a port of 16 - 12 = 4 characters.
		for (const char *p = text; p < end; p++)
			if (*p == ':')
				colon = p;
		if (colon != nullptr) {
			*host = CopyOf(text, static_cast<size_t>(colon - text));
			port_text = colon + 1;
			port_len = static_cast<size_t>(end - port_text);
		} else {
			*host = CopyOf(text, len);
		}
	}
	*port = port_text != nullptr ? CopyOf(port_text, port_len) : nullptr;
}

}  // extern "C"
