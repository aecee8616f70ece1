// Message targets, subjects and the reporting call every fallible routine goes through.
#include <errno.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "dux4/dux4l_msg.h"
#include "msghold.h"
#include "zeltrop/zas.h"
#include "zeltrop/zsb.h"

// Formats messages and delivers them to a target, which is a private pointer with an output
// function. DUX4L_msg builds the subject's label and the text, then calls that function, which
// writes to a file or a string buffer, remembers the message and forwards it, or holds it until
// dux4l_msghold_release. DUX4L_msg_errors counts errors on delivery, so a held one counts only if
// it is released as an error. A target without an output function drops messages uncounted.
const dux4l_msgtarget DUX4L_msg_null = {nullptr, nullptr};
int DUX4L_msg_quiet = 0;
int DUX4L_msg_errors = 0;

namespace {

// Keeps one message: a later one overwrites it, and texts longer than the arrays are cut.
void msghold_out(const dux4l_msgtarget *target, dux4l_msg_e type, const char *label,
		 const char *msg)
{
	auto *hold = static_cast<dux4l_msghold *>(target->priv);
	hold->held = 1;
	hold->type = type;
	hold->has_label = label != nullptr;
	snprintf(hold->label, sizeof hold->label, "%s", label != nullptr ? label : "");
	snprintf(hold->text, sizeof hold->text, "%s", msg);
}

#define DUX4L_CHECK_LAST(l) ZAS_check_obj(l, DUX4L_MSGLAST_MAGIC)

void msgtarget_file_out(const dux4l_msgtarget *target, dux4l_msg_e type, const char *label,
			const char *msg)
{
	ZAS_assert(target != nullptr);
	FILE *f = (FILE *)target->priv;
	ZAS_assert(f != nullptr);
	int quiet = __atomic_load_n(&DUX4L_msg_quiet, __ATOMIC_RELAXED);

	switch (type) {
	case MSG_WARN:
		// Level 1 silences MSG_PROGRESS and level 2 also MSG_WARN; errors are written at any
		// level.
		if (quiet > 1)
			return;
		fputs("Warning: ", f);
		break;
	case MSG_ERR: fputs("Error:   ", f); break;
	case MSG_PROGRESS:
		if (quiet > 0)
			return;
		fputs("Info:    ", f);
		break;
	default: break;
	}
	if (label != nullptr)
		fprintf(f, "[%s] ", label);
	fprintf(f, "%s\n", msg);
}

// Ignores the quiet level, adds no newline and leaves finishing the buffer to its owner.
void msgtarget_zsb_out(const dux4l_msgtarget *target, dux4l_msg_e type, const char *label,
		       const char *msg)
{
	ZAS_assert(target != nullptr);
	zsb *sb = (zsb *)target->priv;
	ZAS_check_obj(sb, ZSB_MAGIC);

	if (type == MSG_WARN)
		ZSB_cat(sb, "Warning: ");
	else if (type == MSG_ERR)
		ZSB_cat(sb, "Error: ");
	if (label != nullptr)
		ZSB_printf(sb, "[%s] ", label);
	ZSB_cat(sb, msg);
}

char *copy_text(const char *s)
{
	if (s == nullptr)
		return nullptr;
	char *c = strdup(s);
	ZAS_assert(c != nullptr);
	return c;
}

void msgtarget_last_out(const dux4l_msgtarget *target, dux4l_msg_e type, const char *label,
			const char *msg)
{
	ZAS_assert(target != nullptr);
	dux4l_msglast *last = (dux4l_msglast *)target->priv;
	DUX4L_CHECK_LAST(last);

	last->last_type = type;
	free(last->last_label);
	last->last_label = copy_text(label);
	free(last->last_msg);
	last->last_msg = copy_text(msg);
	// The target is kept by pointer, so it must outlive this record.
	if (last->target->out != nullptr)
		last->target->out(last->target, type, label, msg);
}

void static_label(zsb *sb, const void *priv)
{
	if (priv != nullptr)
		ZSB_cat(sb, (const char *)priv);
}

}  // namespace

dux4l_msgtarget DUX4L_msgtarget_file(FILE *f)
{
	return dux4l_msgtarget{f, msgtarget_file_out};
}

dux4l_msgtarget DUX4L_msgtarget_zsb(zsb *buffer)
{
	ZAS_check_obj(buffer, ZSB_MAGIC);
	return dux4l_msgtarget{buffer, msgtarget_zsb_out};
}

dux4l_msglast *DUX4L_msglast(const dux4l_msgtarget *target)
{
	ZAS_assert(target != nullptr);
	dux4l_msglast *last = (dux4l_msglast *)calloc(1, sizeof *last);
	ZAS_assert(last != nullptr);
	last->magic = DUX4L_MSGLAST_MAGIC;
	last->target = target;
	return last;
}

dux4l_msgtarget DUX4L_msglast_target(dux4l_msglast *last)
{
	DUX4L_CHECK_LAST(last);
	return dux4l_msgtarget{last, msgtarget_last_out};
}

// Forgets label and text but leaves last_type as it was.
void DUX4L_msglast_reset(dux4l_msglast *last)
{
	DUX4L_CHECK_LAST(last);
	free(last->last_label);
	last->last_label = nullptr;
	free(last->last_msg);
	last->last_msg = nullptr;
}

void DUX4L_msglast_destroy(dux4l_msglast **plast)
{
	ZAS_assert(plast != nullptr);
	dux4l_msglast *last = *plast;
	*plast = nullptr;
	DUX4L_CHECK_LAST(last);
	DUX4L_msglast_reset(last);
	last->magic = 0;
	free(last);
}

// The text is not copied; it is read when a message is reported and must live until then.
dux4l_msg DUX4L_msgsubject_static(const dux4l_msgtarget *target, const char *text)
{
	ZAS_assert(target != nullptr);
	return dux4l_msg{{text, static_label}, target};
}

void DUX4L_msg(const dux4l_msg *ctx, dux4l_msg_e type, const char *format, ...)
{
	ZAS_assert(ctx != nullptr);
	ZAS_assert(ctx->target != nullptr);
	if (ctx->target->out == nullptr)
		return;

	// Formatting and output may change errno; restoring it lets callers report first and inspect
	// errno afterwards.
	int saved_errno = errno;
	// A held error is left out here because its release counts it; counting both would double it.
	if (type == MSG_ERR && ctx->target->out != msghold_out)
		__atomic_fetch_add(&DUX4L_msg_errors, 1, __ATOMIC_RELAXED);

	// Short labels and messages stay on the stack.
	char label_mem[64];
	char msg_mem[128];
	zsb label, msg;
	ZAS_assert(ZSB_new(&label, label_mem, sizeof label_mem, ZSB_GROWABLE) != nullptr);
	ZAS_assert(ZSB_new(&msg, msg_mem, sizeof msg_mem, ZSB_GROWABLE) != nullptr);

	if (ctx->subject.label != nullptr)
		ctx->subject.label(&label, ctx->subject.priv);
	ZAS_assert(ZSB_finish(&label) == 0);

	va_list ap;
	va_start(ap, format);
	ZSB_vprintf(&msg, format, ap);
	va_end(ap);
	ZAS_assert(ZSB_finish(&msg) == 0);

	const char *label_text = ZSB_data(&label);
	// An empty label is passed as null, which spares the outputs an empty "[] ". Both texts die
	// when this call returns, so a target that keeps them must copy.
	ctx->target->out(ctx->target, type, label_text[0] != '\0' ? label_text : nullptr,
			 ZSB_data(&msg));

	ZSB_delete(&label);
	ZSB_delete(&msg);
	errno = saved_errno;
}

// The embedded target points back at the hold, so the hold must not be copied or moved after this
// call.
void dux4l_msghold_init(dux4l_msghold *hold, const dux4l_msgtarget *to)
{
	ZAS_assert(hold != nullptr);
	ZAS_assert(to != nullptr);
	memset(hold, 0, sizeof *hold);
	hold->target = {hold, msghold_out};
	hold->to = to;
}

// Delivers the held message once, since clearing the flag makes a second call do nothing. With
// as_warning an error goes out as MSG_WARN and is not counted.
void dux4l_msghold_release(dux4l_msghold *hold, bool as_warning)
{
	ZAS_assert(hold != nullptr);
	if (!hold->held || hold->to->out == nullptr) {
		hold->held = 0;
		return;
	}
	dux4l_msg_e type = as_warning && hold->type == MSG_ERR ? MSG_WARN : hold->type;
	if (type == MSG_ERR)
		__atomic_fetch_add(&DUX4L_msg_errors, 1, __ATOMIC_RELAXED);
	hold->held = 0;
	hold->to->out(hold->to, type, hold->has_label ? hold->label : nullptr, hold->text);
}
