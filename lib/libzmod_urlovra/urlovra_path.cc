// The path's segments: ranges, adding, deleting and keeping by name, position or
// pattern, counting, and the file name, extension, base name and directory.
#include <cstdint>
#include <cstring>

#include "urlovra.h"
#include "zeltrop/zas.h"

// Edits and reads a task's path as a list of segments. The record comes from urlovra_url_get_ctx,
// so the first call that needs it parses the request's URL and later calls see earlier changes.
// Deleting unlinks segments, while keeping marks them and turns on url_keep_mode, which counting
// and writing then obey. File name and extension are fields filled by the parser, not worked out
// from the current list.
ZCL_STRING zmod_url_get(ZRT_CTX ctx, struct zmod_priv *task, ZCL_INT start_range, ZCL_INT end_range,
			ZCL_ENUM leading_slash, ZCL_ENUM trailing_slash)
{
	// A negative end becomes the segment count before it is compared with the start: on /a/b/c, 1
	// and -1 select b and c, while 2 and 1 give an empty text.
	return url_as_string(ctx, task, static_cast<int32_t>(start_range),
			     static_cast<int32_t>(end_range), urlovra_slash_mode(leading_slash),
			     urlovra_slash_mode(trailing_slash));
}

ZCL_STRING zmod_url_as_string(ZRT_CTX ctx, struct zmod_priv *task, ZCL_ENUM leading_slash,
			      ZCL_ENUM trailing_slash)
{
	urlovra_log(ctx, "urlovra.url_as_string()");
	return url_as_string(ctx, task, -1, -1, urlovra_slash_mode(leading_slash),
			     urlovra_slash_mode(trailing_slash));
}

void zmod_url_add(ZRT_CTX ctx, struct zmod_priv *task, ZCL_STRING name, ZCL_BOOL keep,
		  ZCL_INT position)
{
	urlovra_log(ctx, "urlovra.url_add()");
	if (name == nullptr || *name == '\0')
		return;
	urlovra_url *url = urlovra_url_get_ctx(ctx, task, true);
	if (url == nullptr)
		return;
	url_segment *seg = url_segment_init(ctx);
	if (seg == nullptr)
		return;
	seg->segment = static_cast<char *>(WS_Copy(ctx->ws, name, -1));
	// The segment is not linked yet, so a failed copy leaves the path as it was.
	if (seg->segment == nullptr) {
		ZRT_fail(ctx, "urlovra.url_add(): Out of workspace");
		return;
	}
	seg->segment_len = strlen(name);
	seg->keep = keep != 0;
	// On /a/c, position 1 puts the new segment before c, while -1 or 2 appends it. A name such as
	// a/b stays one segment.
	urlovra_segment_insert(url, seg, position);
}

void zmod_url_delete(ZRT_CTX ctx, struct zmod_priv *task, ZCL_STRING name, ZCL_BOOL delete_keep)
{
	urlovra_log(ctx, "urlovra.url_delete()");
	if (name == nullptr || *name == '\0')
		return;
	urlovra_url *url = urlovra_url_get_ctx(ctx, task, true);
	if (url == nullptr)
		return;
	urlovra_remove_if(url, &url->url_segments, delete_keep != 0,
			  [name](const url_segment *s) { return strcmp(s->segment, name) == 0; });
}

void zmod_url_delete_range(ZRT_CTX ctx, struct zmod_priv *task, ZCL_INT start_range,
			   ZCL_INT end_range, ZCL_BOOL delete_keep)
{
	urlovra_log(ctx, "urlovra.url_delete_range()");
	urlovra_url *url = urlovra_url_get_ctx(ctx, task, true);
	if (url == nullptr || url->url_segments_len == 0)
		return;
	const long n = static_cast<long>(url->url_segments_len);
	// Has to precede the comparison below, where -1 would otherwise read as an end before the
	// start.
	if (end_range == -1 || end_range > n)
		end_range = n;
	if (end_range < start_range)
		return;
	if (start_range < 0)
		start_range = 0;
	// Positions count only the segments that may go, unlike url_get's.
	long position = -1;
	// The matcher runs only on segments that may go. With a, b, c, d, b kept and range 1 to 1, a
	// gets position 0, b is passed over and c gets 1, so c is removed.
	urlovra_remove_if(url, &url->url_segments, delete_keep != 0, [&](const url_segment *) {
		position++;
		return position >= start_range && position <= end_range;
	});
}

void zmod_url_delete_regex(ZRT_CTX ctx, struct zmod_priv *task, struct zmod_priv *call,
			   ZCL_STRING regex, ZCL_BOOL delete_keep)
{
	URLOVRA_LOG(ctx, "urlovra.delete_url_regex(%s)", urlovra_str(regex));
	urlovra_url *url = urlovra_url_get_ctx(ctx, task, true);
	if (url != nullptr)
		urlovra_delete_regex(ctx, url, &url->url_segments, call, regex, delete_keep != 0);
}

void zmod_url_keep(ZRT_CTX ctx, struct zmod_priv *task, ZCL_STRING name)
{
	URLOVRA_LOG(ctx, "urlovra.keep_url(%s)", urlovra_str(name));
	urlovra_url *url = urlovra_url_get_ctx(ctx, task, true);
	if (url == nullptr)
		return;
	// Set even without a name: while nothing is marked, the path is written as "/" and counted as
	// 0. Marks add up over calls.
	url->url_keep_mode = 1;
	if (name == nullptr || *name == '\0')
		return;
	urlovra_keep_if(&url->url_segments,
			[name](const url_segment *s) { return strcmp(s->segment, name) == 0; });
}

void zmod_url_keep_regex(ZRT_CTX ctx, struct zmod_priv *task, struct zmod_priv *call,
			 ZCL_STRING regex)
{
	URLOVRA_LOG(ctx, "urlovra.keep_url_regex(%s)", urlovra_str(regex));
	urlovra_url *url = urlovra_url_get_ctx(ctx, task, true);
	if (url == nullptr)
		return;
	urlovra_keep_regex(ctx, url, &url->url_segments, call, regex,
			   "urlovra bad regex: No regex inputed");
}

ZCL_INT zmod_url_count(ZRT_CTX ctx, struct zmod_priv *task)
{
	urlovra_log(ctx, "urlovra.count_url()");
	urlovra_url *url = urlovra_url_get_ctx(ctx, task, true);
	if (url == nullptr)
		return 0;
	return urlovra_count_shown(&url->url_segments, url->url_segments_len, url->url_keep_mode);
}

ZCL_STRING zmod_get_filename(ZRT_CTX ctx, struct zmod_priv *task)
{
	urlovra_log(ctx, "urlovra.get_filename()");
	urlovra_url *url = urlovra_url_get_ctx(ctx, task, true);
	// Deleting segments does not clear the field, so the length check is what gives NULL once the
	// list is empty.
	if (url == nullptr || url->url_segments_len == 0)
		return nullptr;
	// archive.tar.gz gives archive.tar and .profile an empty text; a last segment without a dot,
	// or whose last dot ends it, gives NULL.
	return url->filename;
}

ZCL_STRING zmod_get_extension(ZRT_CTX ctx, struct zmod_priv *task)
{
	urlovra_log(ctx, "urlovra.get_extension()");
	urlovra_url *url = urlovra_url_get_ctx(ctx, task, true);
	if (url == nullptr || url->url_segments_len == 0)
		return nullptr;
	return url->extension;
}

ZCL_STRING zmod_get_basename(ZRT_CTX ctx, struct zmod_priv *task)
{
	urlovra_log(ctx, "urlovra.get_basename()");
	urlovra_url *url = urlovra_url_get_ctx(ctx, task, true);
	if (url == nullptr || url->url_segments_len == 0)
		return nullptr;
	if (url->extension == nullptr) {
		const url_segment *last = TAILQ_LAST(&url->url_segments, url_segment_list);
		ZAS_check_obj(last, URL_SEGMENT_MAGIC);
		return last->segment;
	}
	if (url->filename == nullptr)
		return url->extension;
	// `filename` is a separate copy without the dot, so the two parts are joined again: an empty
	// name and profile give .profile.
	const char *joined = WS_Printf(ctx->ws, "%s.%s", url->filename, url->extension);
	if (joined == nullptr)
		ZRT_fail(ctx, "urlovra.get_basename(): Out of workspace");
	return joined;
}

ZCL_STRING zmod_get_dirname(ZRT_CTX ctx, struct zmod_priv *task)
{
	urlovra_log(ctx, "urlovra.get_dirname()");
	const long count = zmod_url_count(ctx, task);
	// A record that could not be had counts as 0 and ends here too, so the slot read below is
	// filled.
	if (count < 2)
		return "/";
	const auto *url = static_cast<const urlovra_url *>(task->priv);
	// For /a/b/c the count is 3 and the end 1, which gives /a/b.
	long end = count - 2;
	if (url->url_keep_mode) {
		// Positions run over all segments while the count is of kept ones only: the
		// directory ends just before the last kept segment.
		long position = 0;
		const url_segment *seg;
		TAILQ_FOREACH(seg, &url->url_segments, list)
		{
			// The last kept segment decides. With a, b, c, d and only a and c kept, c is at 2, so
			// the end is 1 and /a is written. Two or more are kept here, so the end stays at 0 or
			// above; url_as_string would take a negative one as the whole path.
			if (seg->keep)
				end = position - 1;
			position++;
		}
	}
	return url_as_string(ctx, task, 0, end, URLOVRA_SLASH_FROM_INPUT, URLOVRA_SLASH_FALSE);
}
