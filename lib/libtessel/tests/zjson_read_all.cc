/*
 * Calls the read functions of a parsed index on each token reached and drops the results, so what
 * counts is that the calls finish and stay within memory. ReadEverything steps from the root to
 * the last token, handing each one to ReadToken, then makes the calls that take a null token.
 * Printed output goes to Discard, which adds up its length.
 */
#include <cstring>
#include <string>

#include "zjson_test_util.h"

namespace zjson_test {
namespace {

void Discard(void *data, const void *buf, size_t len)
{
	*static_cast<size_t *>(data) += len;
	// With len 0, len - 1 would wrap to the largest size_t.
	if (len > 0)
		(void)static_cast<const char *>(buf)[len - 1];
}

void ReadToken(const ztl_json_object *o, const ztl_json_token *t)
{
	(void)ztl_json_get_tindex(o, t);
	(void)ztl_json_parent_token(o, t);
	(void)ztl_json_skip_token(o, t);
	(void)ztl_json_isroot_token(o, t);
	(void)ztl_json_is_truthy(t);
	(void)ztl_json_is_null(t);
	(void)ztl_json_token_len(t);
	(void)ztl_json_token_type(ztl_json_type(t));
	size_t len;
	for (int decode = 0; decode < 2; decode++) {
		const char *s = ztl_json_string_buf(t, &len, decode);
		if (s != nullptr && len > 0)
			(void)s[len - 1];
	}
	int error;
	(void)ztl_json_get_double(t, &error);
	const int type = ztl_json_type(t);
	if (type == ZTL_JSON_TOKEN_OBJECT || type == ZTL_JSON_TOKEN_ARRAY) {
		for (const ztl_json_token *item = ztl_json_it_init(o, t);
		     ztl_json_it_valid(o, t, item); item = ztl_json_skip_token(o, item)) {
			(void)ztl_json_type(item);
		}
		// Arrays take this member walk too, so key may be an element rather than a label.
		const ztl_json_token *key = ztl_json_itkv_init(o, t);
		const ztl_json_token *value = ztl_json_it_value(o, key);
		while (ztl_json_itkv_valid(o, t, key, value)) {
			const char *label = ztl_json_string_buf(key, &len, 0);
			(void)ztl_json_search(o, t, label, len, 0);
			key = ztl_json_skip_token(o, key);
			value = ztl_json_it_value(o, key);
		}
		const uint32_t n = ztl_json_token_len(t);
		(void)ztl_json_array_index(o, t, 0);
		// n is unsigned: for an empty container n - 1 would be 4294967295.
		if (n > 0)
			(void)ztl_json_array_index(o, t, n - 1);
		(void)ztl_json_array_index(o, t, n);
		(void)ztl_json_head_token(o, t);
		static const char *const kPaths[] = {"a",    "a.b", "[0]", "[1].a",
						     "a[0]", ".",   "a.",  "x.y[2]"};
		for (const char *path : kPaths)
			(void)ztl_json_search(o, t, path, strlen(path), 0);
	}
	size_t count = 0;
	for (int decode = 0; decode < 2; decode++)
		for (int quoted = 0; quoted < 2; quoted++)
			ztl_json_print_token(o, t, Discard, &count, decode, quoted);
}

}  // namespace

void ReadEverything(const ztl_json_object *o)
{
	(void)ztl_json_state(o);
	(void)ztl_json_index_length(o);
	// A failed parse has no root token, so the loop body never runs.
	for (const ztl_json_token *t = ztl_json_root_token(o); t != nullptr;
	     t = ztl_json_next_token(o, t))
		ReadToken(o, t);
	(void)ztl_json_it_init(o, nullptr);
	(void)ztl_json_itkv_init(o, nullptr);
	char buf[256];
	(void)ztl_json_print(o, nullptr, buf, sizeof buf);
}

}  // namespace zjson_test
