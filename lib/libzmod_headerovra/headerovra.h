// The headerovra module's per-task header list and the operations its files share.
//
// A task's list (`headerovra`) and its entries (`ho_header`) live on the task workspace.
// A parsed entry points into the host's own line text; an entry the module creates
// points at a workspace text "Name: Value" and carries the write bit. Entries are never
// changed in place: an edit marks the old entry deleted and appends a new one, so the
// list is the head's parsed lines in their order followed by the module's entries in
// creation order. Invariants of every entry: header[name_len] == ':' and
// value[value_len] == '\0'.
#pragma once

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <string_view>

#include "zeltrop/zsb.h"
#include "zmod_headerovra_if.h"

#define HEADEROVRA_MAGIC 0x5C194ED9u
#define HO_HEADER_MAGIC 0x2E7F22C3u
#define HO_ZRE_MAGIC 0x736D0432u

struct ho_header {
	unsigned magic;
	uint32_t gen;        // the pass that last handled the entry; never above the list's gen
	const char *header;  // "Name<sep>Value", NUL-terminated
	size_t name_len;
	const char *value;  // inside `header`, after the separator
	size_t value_len;
	unsigned keep : 1;     // survives keep mode
	unsigned delete_ : 1;  // its line is removed at write
	unsigned write : 1;    // not yet in the header set: appended at write
	struct ho_header *next;
	struct ho_header *prev;
};

// Tail queue of entries.
struct ho_list {
	struct ho_header *first;
	struct ho_header *last;
};

struct headerovra {
	unsigned magic;
	uint32_t gen;
	struct http *scope;      // parsed from, and written to by write
	enum gethdr_e location;  // selects the length limit
	unsigned keep_mode : 1;  // once on, entries without keep are hidden
	struct ho_list list;
	size_t len;
};

enum ho_zre_e { HO_ZRE_E_NAME = 0, HO_ZRE_E_VALUE = 1, HO_ZRE_E__MAX = 2 };

// The compiled patterns of one call site, on the heap in its PRIV_CALL slot. A slot is
// written once, under regex_lock, and read without it afterwards.
struct ho_zre {
	unsigned magic;
	zre_t *re[HO_ZRE_E__MAX];
};

// What appending an entry came to. Callers test `== HO_SET_ADDED`.
enum ho_set_result {
	HO_SET_FAILED = -1,  // the task failed (workspace, invalid text): stop at once
	HO_SET_REFUSED = 0,  // longer than the limit, logged "Header too long": nothing changed
	HO_SET_ADDED = 1,
};

// --- list (ho_list.cc) ---

// The task's list. Without `scope`: the existing list, or NULL after failing the task
// with "Headerovra: Need to call .init() first". With `scope`: a new list over it,
// registered in the slot (not yet parsed), or NULL after failing the task.
struct headerovra *ho_from_priv(ZRT_CTX ctx, struct zmod_priv *priv_task, struct http *scope);
// The slot's free callback: unlinks and clears every entry and the record.
void ho_free(void *list);
// Drops the task's list, if any, and empties the slot.
void ho_reset(struct zmod_priv *priv_task);
// The length limit of one header (name, separator and value) of `location`.
size_t ho_max_hdr_len(enum gethdr_e location);
// Visible: not deleted and, in keep mode, kept.
bool ho_visible(const struct headerovra *list, const struct ho_header *e);
// 0 when the entry's name is `name` (`len` bytes) without regard to case, else nonzero.
int ho_hdr_cmp_name(const struct ho_header *e, const char *name, size_t len);
int ho_hdr_cmp_name2(const struct ho_header *a, const struct ho_header *b);
// Whether a visible entry of that name carries the list's current gen.
bool ho_is_from_gen(const struct headerovra *list, const char *name, size_t len);
// Marks every visible entry of the name deleted.
void ho_delete_name(struct headerovra *list, const char *name, size_t len);

// A new entry over `text` (Name, `sep_len` separator bytes, Value), not yet in the list.
// An entry with the write bit must have a token name and no control byte but HTAB in its
// value, else the task fails with "headerovra: invalid header name or value". Too long:
// logged "Header too long", *result HO_SET_REFUSED; out of workspace: the task fails.
// NULL unless *result is HO_SET_ADDED.
struct ho_header *ho_header_new(ZRT_CTX ctx, const struct headerovra *list, const char *text,
				size_t name_len, size_t value_len, size_t sep_len, bool write,
				bool keep, enum ho_set_result *result);
// Appends a new entry; with `overwrite` the visible entries of its name are deleted first.
void ho_header_link(struct headerovra *list, struct ho_header *e, bool overwrite);
// ho_header_new and ho_header_link in one step; nothing changes unless HO_SET_ADDED.
enum ho_set_result ho_header_set_hdr(ZRT_CTX ctx, struct headerovra *list, const char *text,
				     size_t name_len, size_t value_len, size_t sep_len, bool write,
				     bool overwrite, bool keep);
// Formats "Name: Value" on the workspace and appends it with the write bit.
enum ho_set_result ho_header_set(ZRT_CTX ctx, struct headerovra *list, const char *name,
				 size_t name_len, const char *value, size_t value_len,
				 bool overwrite, bool keep);

// The pieces joined on the workspace, NUL-terminated, byte for byte (NUL bytes
// included); *len the joined length. NULL when the workspace is exhausted.
const char *ho_join(ZRT_CTX ctx, std::initializer_list<std::string_view> pieces, size_t *len);

// A rendering pass (as_list, as_json): raises the list's gen, which *pass receives and
// which the pass marks the entries it handled with, and opens a string buffer over the
// free workspace. NULL after failing the task with "Out of workspace".
zsb *ho_pass_begin(ZRT_CTX ctx, struct headerovra *list, zsb *buffer, uint32_t *pass);
// Keeps the buffer's text on the workspace; NULL after failing the task with
// "Out of workspace".
const char *ho_pass_end(ZRT_CTX ctx, zsb *sb, size_t *len);

// Walks the entries that exist now, also when the body appends new ones.
template <class F>
void ho_foreach_existing(struct headerovra *list, F &&body)
{
	struct ho_header *last = list->list.last;
	for (struct ho_header *e = list->list.first; e != nullptr;) {
		struct ho_header *next = e->next;
		if (!body(e) || e == last)
			return;
		e = next;
	}
}

// --- regular expressions (ho_regex.cc) ---

// The pattern the call site compiled first into `slot` (names caseless), compiling
// `pattern` when the slot is still empty. NULL when `pattern` is NULL or does not compile.
zre_t *ho_zre_get_pos(struct zmod_priv *priv_call, const char *pattern, enum ho_zre_e slot);
// The PRIV_CALL slot's free callback.
void ho_zre_free_pos(void *zre);

// --- write-back (ho_write.cc) ---

// Applies the list to `target`: removes the lines of deleted and hidden entries, appends
// the created ones, and drops the list. A full header set stops the appends and keeps the
// rest of the list in the slot; returns false then.
bool ho_write_to(ZRT_CTX ctx, struct zmod_priv *priv_task, struct headerovra *list,
		 struct http *target);
