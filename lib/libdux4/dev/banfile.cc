// The ban file: its header, creation, checks and the journal opened on it.
#include <errno.h>
#include <fcntl.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include "banjrn.h"
#include "dux4/dux4l_banfile.h"
#include "dux4/dux4l_chksum.h"
#include "devhdr.h"
#include "zeltrop/zas.h"

namespace {

// Descriptor duplicates owned by the journal opened on the ban file.
struct dux4l_banfile {
	uint32_t magic;
	int fd;
	int fd_dio;
	dux4f_banfile_header hdr;
};

// Runs when a message is printed, with the env that DUX4L_banfile_msg stored as priv. The fallback
// text keeps a null path from reaching %s.
void dux4l_banfile_label(zsb *sb, const void *priv)
{
	const auto *env = static_cast<const dux4l_conf_env *>(priv);
	ZSB_printf(sb, "banfile,%s", env->banfile_path != NULL ? env->banfile_path : "<undefined>");
}

// Installed as the journal's close hook. DUX4L_banjrn_close calls it after joining the writer
// thread and freeing the journal, so no write can still be using fd_dio when it is closed here.
void dux4l_banfile_onclose(void *priv)
{
	auto *bf = static_cast<dux4l_banfile *>(priv);
	ZAS_check_obj(bf, DUX4L_BANFILE_MAGIC);
	dux4l_close_fd(bf->fd_dio);
	dux4l_close_fd(bf->fd);
	bf->magic = 0;
	free(bf);
}

int header_write(const dux4l_msg *msg, int fd, const dux4f_banfile_header *hdr)
{
	return dux4l_header_pwrite(msg, fd, hdr, sizeof *hdr, "banfile");
}

// First failure wins; -2 for a version mismatch.
int header_read(const dux4l_msg *msg, int fd, dux4f_banfile_header *hdr)
{
	if (dux4l_header_pread(msg, fd, hdr, sizeof *hdr, "file") != 0)
		return DUX4L_ERR;
	// Checked before the checksum, so a file of another kind is reported as such and not as a
	// damaged ban file.
	if (!dux4l_idstring_is(hdr->idstring, DUX4F_BANFILE_IDSTRING)) {
		DUX4L_msg(msg, MSG_ERR, "File is not an DUX4 banfile");
		return DUX4L_ERR;
	}
	// Unlike book and store headers, the checksum comes before the version.
	if (hdr->chksum != DUX4F_banfile_chksum(hdr)) {
		DUX4L_msg(msg, MSG_ERR, "Invalid file header checksum");
		return DUX4L_ERR;
	}
	// The major version must match exactly, while an older minor is accepted: minor 0 passes here
	// and is raised by DUX4L_banfile_open_fdset. Only a newer minor is refused.
	if (hdr->version != DUX4F_BANFILE_VERSION ||
	    hdr->version_minor > DUX4F_BANFILE_VERSION_MINOR) {
		DUX4L_msg(msg, MSG_ERR, "Invalid version (has %u.%u, expected %u.%u)", hdr->version,
			  hdr->version_minor, DUX4F_BANFILE_VERSION, DUX4F_BANFILE_VERSION_MINOR);
		return DUX4L_ERR_VERSION;
	}
	// Comes last because filesize is meaningful only once the checksum and version have been
	// accepted.
	return dux4l_devfile_check(msg, fd, hdr->filesize, false, false);
}

}  // namespace

dux4l_msg DUX4L_banfile_msg(const dux4l_msgtarget *target, const dux4l_conf_env *env)
{
	ZAS_check_obj(env, DUX4L_CONF_ENV_MAGIC);
	ZAS_assert(target != NULL);
	dux4l_msg msg;
	// The message keeps plain pointers to env and target, so both must outlive it.
	msg.subject.priv = env;
	msg.subject.label = dux4l_banfile_label;
	msg.target = target;
	return msg;
}

// Fills the header in memory only. On a size error it returns before the checksum is set, so the
// contents of hdr must not be used then.
int DUX4L_banfile_init_header(const dux4l_msg *msg, dux4f_banfile_header *hdr, size_t filesize)
{
	ZAS_assert(hdr != NULL);
	memset(hdr, 0, sizeof *hdr);
	strcpy(hdr->idstring, DUX4F_BANFILE_IDSTRING);
	hdr->version_minor = DUX4F_BANFILE_VERSION_MINOR;
	hdr->ban_format = DUX4F_BANFILE_BAN_FORMAT;
	hdr->ban_format_minor = DUX4F_BANFILE_BAN_FORMAT_MINOR;
	hdr->byteorder = DUX4F_BYTEORDER;
	hdr->version = DUX4F_BANFILE_VERSION;
	// unique and salt are separate draws. The salt goes into the checksums of the journal's tails
	// and entries, so data written under another salt does not validate in this file.
	hdr->unique = dux4l_random_nonzero();
	hdr->salt = dux4l_random_nonzero();
	hdr->headsize = kPage;
	// Rounds down to whole pages: with 4096-byte pages a request for 1000000 bytes becomes 999424.
	// The limits below apply to the rounded size, so a request just above the minimum can still be
	// refused.
	hdr->filesize = filesize - filesize % kPage;
	if (hdr->filesize < DUX4F_BANFILE_MIN_SIZE) {
		DUX4L_msg(msg, MSG_ERR, "Filesize too small");
		return DUX4L_ERR;
	}
	if (hdr->filesize > DUX4F_BANFILE_MAX_SIZE) {
		DUX4L_msg(msg, MSG_ERR, "Filesize too large");
		return DUX4L_ERR;
	}
	// Set after the other fields; changing one later means computing it again, as the minor
	// version update in DUX4L_banfile_open_fdset does.
	hdr->chksum = DUX4F_banfile_chksum(hdr);
	return DUX4L_OK;
}

int DUX4L_banfile_create(const dux4l_msg *msg, const char *path, size_t filesize)
{
	ZAS_assert(path != NULL);
	dux4f_banfile_header hdr;
	// Done before the file is opened, so a bad size leaves nothing behind on disk.
	if (DUX4L_banfile_init_header(msg, &hdr, filesize) != 0)
		return DUX4L_ERR;
	// O_EXCL makes an existing path an error. That case returns directly, without the cleanup at
	// fail, which is meant for a file created by this call.
	int fd = DUX4L_open_and_lock(msg, path, O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
	if (fd < 0)
		return DUX4L_ERR;
	// Power of two test: 4096 & 4095 is 0, while 4097 & 4096 would be 4096.
	ZAS_assert((hdr.headsize & (hdr.headsize - 1)) == 0);
	// The empty journal is on disk before the header that makes the file a ban file: a
	// crash in between leaves a file that is refused and can be deleted, never one
	// whose header promises tails that were not written.
	if (DUX4L_file_allocate(msg, fd, 0, 0, static_cast<off_t>(hdr.filesize)) != 0)
		goto fail;
	// The journal area starts right behind the header. Offset and salt must be the ones
	// DUX4L_banfile_open_fdset later passes to dux4l_banjrn_open, or neither tail page validates
	// and the journal is refused.
	if (dux4l_banjrn_write_zerotails(fd, hdr.headsize, hdr.salt) < 0) {
		DUX4L_msg(msg, MSG_ERR, "Failed to write ban journal tails (%s)", strerror(errno));
		goto fail;
	}
	if (dux4l_devfile_sync(msg, fd) != 0 || header_write(msg, fd, &hdr) != 0)
		goto fail;
	dux4l_close_fd(fd);
	return DUX4L_OK;
fail:
	dux4l_devfile_abandon(msg, path, fd);
	return DUX4L_ERR;
}

int DUX4L_banfile_read_header(const dux4l_msg *msg, const char *path, dux4f_banfile_header *hdr)
{
	ZAS_assert(path != NULL);
	ZAS_assert(hdr != NULL);
	const int rc = dux4l_header_read_path(msg, path, hdr, header_read);
	if (rc != 0)
		DUX4L_msg(msg, MSG_ERR, "Failed to open ban journal");
	return rc;
}

// The set is closed on success and on failure alike, because the journal works on duplicates of
// its descriptors.
dux4l_banjrn *DUX4L_banfile_open(const dux4l_msg *msg, const char *path, ZSC_dux4_banjrn *zsc)
{
	ZAS_assert(path != NULL);
	dux4l_fdset set = DUX4L_fdset_open(msg, path);
	if (set.fd < 0) {
		DUX4L_msg(msg, MSG_ERR, "Failed to open ban journal file");
		return NULL;
	}
	dux4l_banjrn *j = DUX4L_banfile_open_fdset(msg, &set, path, zsc);
	DUX4L_fdset_close(&set);
	return j;
}

// The caller keeps ownership of set. The header is checked and, if needed, updated before the
// journal is opened on the rest of the file. Returns NULL after releasing what was acquired here.
dux4l_banjrn *DUX4L_banfile_open_fdset(const dux4l_msg *msg, const dux4l_fdset *set,
				       const char *label, ZSC_dux4_banjrn *zsc)
{
	ZAS_assert(set != NULL);
	ZAS_assert(set->fd >= 0);
	ZAS_assert(set->fd_dio >= 0);
	ZAS_assert(label != NULL);

	auto *bf = static_cast<dux4l_banfile *>(calloc(1, sizeof(dux4l_banfile)));
	ZAS_assert(bf != NULL);
	bf->magic = DUX4L_BANFILE_MAGIC;
	// Declared before the first goto, since C++ does not allow a jump past an initialization into
	// its scope.
	dux4l_banjrn *j = NULL;
	if (dux4l_fdset_dup(msg, set, &bf->fd, &bf->fd_dio) != 0)
		goto fail;
	if (header_read(msg, bf->fd, &bf->hdr) != 0)
		goto fail;
	// Both numbers must be equal, so even an older minor ban format is refused, unlike an older
	// minor file version.
	if (bf->hdr.ban_format != DUX4F_BANFILE_BAN_FORMAT ||
	    bf->hdr.ban_format_minor != DUX4F_BANFILE_BAN_FORMAT_MINOR) {
		DUX4L_msg(msg, MSG_ERR, "Ban file has bans with incompatible format");
		goto fail;
	}
	// The header is checksummed, not authenticated: a journal area that does not fit
	// the file's own layout is refused rather than tripping an assertion.
	if (bf->hdr.headsize != kPage || bf->hdr.filesize % kPage != 0 ||
	    bf->hdr.filesize < DUX4F_BANFILE_MIN_SIZE ||
	    bf->hdr.filesize > DUX4F_BANFILE_MAX_SIZE) {
		DUX4L_msg(msg, MSG_ERR, "Invalid ban file layout");
		goto fail;
	}
	// Reached only after the layout checks, so a refused file is not modified. The checksum is
	// recomputed before the write, or the next header_read would reject the file.
	if (bf->hdr.version_minor == 0) {
		bf->hdr.version_minor = DUX4F_BANFILE_VERSION_MINOR;
		bf->hdr.chksum = DUX4F_banfile_chksum(&bf->hdr);
		if (header_write(msg, bf->fd, &bf->hdr) != 0)
			goto fail;
		DUX4L_msg(msg, MSG_PROGRESS, "File device minor version updated");
	}
	// The journal gets everything behind the header page: a file of 1048576 bytes gives 1048576 -
	// 4096 = 1044480. Both sizes are whole pages by the checks above, so the length is too, as
	// dux4l_banjrn_open asserts.
	j = dux4l_banjrn_open(msg, label, bf->hdr.salt, bf->fd_dio, bf->hdr.headsize,
			      bf->hdr.filesize - bf->hdr.headsize, zsc);
	if (j == NULL)
		goto fail;
	// From here the journal's close hook owns bf. Before this point the journal knows nothing of
	// it, which is why a failed open releases bf at fail.
	dux4l_banjrn_set_onclose(j, dux4l_banfile_onclose, bf);
	return j;
fail:
	if (bf->fd_dio >= 0)
		dux4l_close_fd(bf->fd_dio);
	if (bf->fd >= 0)
		dux4l_close_fd(bf->fd);
	bf->magic = 0;
	free(bf);
	return NULL;
}

int DUX4L_banfile_delete(const dux4l_msg *msg, const char *path)
{
	return dux4l_devfile_delete(msg, path);
}

void DUX4L_banfile_dump_header(const dux4f_banfile_header *hdr, zsb *sb)
{
	ZAS_assert(hdr != NULL);
	dux4l_header_dump_common(sb, hdr->idstring, hdr->byteorder, hdr->version,
				 hdr->version_minor, hdr->headsize, hdr->filesize, hdr->unique);
	ZSB_printf(sb, "salt: 0x%016jx\n", static_cast<uintmax_t>(hdr->salt));
	ZSB_printf(sb, "ban_format: %u.%u\n", hdr->ban_format, hdr->ban_format_minor);
	ZSB_printf(sb, "chksum: 0x%016jx\n", static_cast<uintmax_t>(hdr->chksum));
}
