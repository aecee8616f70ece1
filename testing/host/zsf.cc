// Sliced fetches: the slot keys and a verification whose answer the test sets.
#include <atomic>

#include "host/busyobj.h"
#include "host/zcl_types.h"
#include "host/zrt.h"
#include "host/zsf.h"
#include "internal.h"
#include "zeltrop/zas.h"

namespace {
std::atomic<int> sliced_verify_answer{0};
}  // namespace

namespace zt::host {

void SetSlicedVerify(int answer)
{
	sliced_verify_answer = answer;
}

}  // namespace zt::host

extern "C" {

const char ZSF_priv_id[] = "ZSF_priv_id";
const char ZSD_priv_id[] = "ZSD_priv_id";

int ZSF_Sliced_verify(struct busyobj *bo)
{
	ZAS_check_obj(bo, BUSYOBJ_MAGIC);
	const int answer = sliced_verify_answer;
	if (answer == 0)
		return 0;
	// As the host does: an unsuitable response marks the slicing state failed.
	struct zmod_priv *slot = ZCL_TaskPrivLookup(nullptr, bo, ZSF_priv_id);
	if (slot != nullptr && slot->priv != nullptr)
		static_cast<struct zsf_priv *>(slot->priv)->failed = 1;
	return answer;
}

}  // extern "C"
