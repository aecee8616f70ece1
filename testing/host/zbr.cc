// What the host keeps for the brotli module: a program's defaults and a fetch's settings.
// The test host compresses nothing; tests read what was set.
#include <cmath>
#include <cstring>

#include "internal.h"
#include "zeltrop/zas.h"

using zt::host::Fetch;
using zt::host::Program;
using zt::host::Task;

namespace {

// The record is reached through the host pointer and comes back writable even for a const zcl,
// which lets the getters log their calls.
Program::BrotliProgram &ProgramRecord(const struct zcl *zcl)
{
	ZAS_check_obj(zcl, ZCL_MAGIC);
	auto *p = static_cast<Program *>(zcl->host);
	ZAS_assert_text(p != nullptr, "a program the test host made");
	return p->BrotliRecord();
}

void CheckParams(const struct zbr_params *params)
{
	ZAS_check_obj(params, ZBR_PARAMS_MAGIC);
	ZAS_assert_text(params->mode == ZBR_MODE_GENERIC || params->mode == ZBR_MODE_TEXT ||
			    params->mode == ZBR_MODE_FONT,
			"a brotli mode");
	ZAS_assert_text(params->quality >= ZBR_QUALITY_MIN && params->quality <= ZBR_QUALITY_MAX,
			"a brotli quality");
	ZAS_assert_text(params->sz_win >= ZBR_WINDOW_MIN && params->sz_win <= ZBR_WINDOW_MAX,
			"a brotli window size");
}

bool IsQ(double q)
{
	// A NaN fails both comparisons and so is rejected as well.
	return q >= 0 && q <= 1;
}

}  // namespace

// A reference to the task's live record: settings made later in the fetch show through it.
const Fetch::BrotliFetch &Fetch::Brotli() const
{
	return core_->brotli;
}

extern "C" {

void zbr_ctx_set_params(struct zcl *zcl, const struct zbr_params *params, int enable, int transcode,
			enum zbr_ae_e encoding, double br_q, double gzip_q)
{
	Program::BrotliProgram &b = ProgramRecord(zcl);
	CheckParams(params);
	ZAS_assert_text(encoding >= ZBR_AE_NONE && encoding <= ZBR_AE_BOTH, "an encoding");
	ZAS_assert_text(IsQ(br_q) && IsQ(gzip_q), "q-values in [0, 1]");
	// The parameters are copied by value once every check has passed, so the caller's struct need
	// not outlive the call.
	b.params = *params;
	b.enable = enable;
	b.transcode = transcode;
	b.encoding = encoding;
	b.br_q = br_q;
	b.gzip_q = gzip_q;
	b.calls.push_back("set_params");
}

const struct zbr_params *zbr_ctx_get_params(const struct zcl *zcl)
{
	Program::BrotliProgram &b = ProgramRecord(zcl);
	b.calls.push_back("get_params");
	// Points into the record itself, so a later zbr_ctx_set_params changes what the caller sees
	// through it.
	return &b.params;
}

double zbr_ctx_get_br_q(const struct zcl *zcl)
{
	Program::BrotliProgram &b = ProgramRecord(zcl);
	b.calls.push_back("get_br_q");
	return b.br_q;
}

double zbr_ctx_get_gzip_q(const struct zcl *zcl)
{
	Program::BrotliProgram &b = ProgramRecord(zcl);
	b.calls.push_back("get_gzip_q");
	return b.gzip_q;
}

// Keeps a fetch's own parameters in its workspace, so they last no longer than that memory does.
void zbr_util_zfp_set_params(struct busyobj *bo, const struct zbr_params *params)
{
	Task::Core *c = zt::host::TaskOfFetch(bo, "zbr_util_zfp_set_params");
	CheckParams(params);
	// Logged before the copy, so the call is on record even when the workspace is full.
	c->brotli.calls.push_back("set_params");
	auto *copy = static_cast<struct zbr_params *>(WS_Copy(bo->ws, params, sizeof *params));
	// When the copy does not fit, the earlier parameters stay in place and WS_Copy has marked the
	// workspace as overflowed.
	if (copy != nullptr)
		c->brotli.params = copy;
}

void zbr_util_zfp_set_do_br(struct busyobj *bo, int on)
{
	Task::Core *c = zt::host::TaskOfFetch(bo, "zbr_util_zfp_set_do_br");
	c->brotli.calls.push_back("set_do_br");
	// Any nonzero value turns it on, and do_unbr is left as it was: the two switches are
	// independent.
	c->brotli.do_br = on != 0;
}

void zbr_util_zfp_set_do_unbr(struct busyobj *bo, int on)
{
	Task::Core *c = zt::host::TaskOfFetch(bo, "zbr_util_zfp_set_do_unbr");
	c->brotli.calls.push_back("set_do_unbr");
	c->brotli.do_unbr = on != 0;
}

}  // extern "C"
