// Kept apart from dux4driver.cc: only programs linked with libdux4 pull it in.
#include "dux4/dux4l_files.h"
#include "dux4driver.h"

namespace dux4test {

void Install(StatisticsClasses *classes)
{
	DUX4L_set_zsync_zsc(&classes->lck, &classes->cond, &classes->qtag_lck);
	InstallLockHooks();
}

void Uninstall()
{
	DUX4L_set_zsync_zsc(nullptr, nullptr, nullptr);
	UninstallLockHooks();
}

}  // namespace dux4test
