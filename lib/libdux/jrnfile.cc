// Journal files: a header page, then a data area used as a circular log of records in a
// shared mapping. Appending is a copy into the mapping; the kernel writes it back.
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include "dux/duxf_jrnhead.h"
#include "crc32.h"
#include "dux/duxf_jrnrecord.h"
#include "dux_int.h"
#include "zeltrop/zfil.h"

namespace {

// The bytes a record needs besides its data: sequence number 8, type 1, length 2 and CRC 4,
// together 15.
constexpr uint64_t OVERHEAD = DUXF_JRNREC_OVERHEAD;
// The longest data a record can carry: its padding record, up to len + 14 data bytes,
// must fit the 16-bit length field too.
constexpr unsigned kMaxLen = 65535 - (OVERHEAD - 1);

uint64_t page_size()
{
	static const uint64_t page = (uint64_t)sysconf(_SC_PAGESIZE);
	return page;
}

// Stores the low `width` bytes of v, highest first; get_be is its inverse.
void put_be(uint8_t *p, uint64_t v, int width)
{
	for (int i = width - 1; i >= 0; i--, v >>= 8)
		p[i] = (uint8_t)v;
}

uint64_t get_be(const uint8_t *p, int width)
{
	uint64_t v = 0;
	for (int i = 0; i < width; i++)
		v = v << 8 | p[i];
	return v;
}

// One record at `dst`: head, data (zeros when `data` is NULL), CRC.
void dux_jrnfile_encode(uint8_t *dst, uint64_t seq, unsigned type, unsigned len, const void *data)
{
	put_be(dst + DUXF_JRNREC_SEQ, seq, 8);
	dst[DUXF_JRNREC_TYPE] = (uint8_t)type;
	put_be(dst + DUXF_JRNREC_LEN, len, 2);
	if (data != nullptr)
		memcpy(dst + DUXF_JRNREC_DATA, data, len);
	else
		memset(dst + DUXF_JRNREC_DATA, 0, len);
	// The CRC covers head and data alike, so a damaged sequence number, type or length is caught
	// as well as damaged data.
	const uint32_t crc = dux::crc32(0, dst, DUXF_JRNREC_DATA + len);
	put_be(dst + DUXF_JRNREC_DATA + len, crc, 4);
}

// For failure paths: close may change errno, and callers of the create and open functions read it
// to learn the cause.
void close_checked_keeping_errno(int fd)
{
	const int e = errno;
	ZAS_assert(close(fd) == 0);
	errno = e;
}

// Takes over fd: it is closed when the mapping fails and belongs to the returned journal
// otherwise. Only the data area is mapped, so offset 0 of jrn->data is where sequence numbers
// divisible by jrn->size fall.
dux_jrnfile *map_data(dux_msg_f *msg, void *priv, const char *path, int fd, uint32_t unique,
		      uint64_t headsize, uint64_t filesize)
{
	void *m = mmap(nullptr, filesize - headsize, PROT_READ | PROT_WRITE, MAP_SHARED, fd,
		       (off_t)headsize);
	if (m == MAP_FAILED) {
		const int e = errno;
		msg(priv, MSG_ERR, "Failed to map file '%s' (%s)\n", path, strerror(e));
		// Set again because the message callback may have changed it.
		errno = e;
		close_checked_keeping_errno(fd);
		return nullptr;
	}
	(void)madvise(m, filesize - headsize, MADV_SEQUENTIAL);
	auto *jrn = static_cast<dux_jrnfile *>(dux::alloc_zeroed(sizeof(dux_jrnfile), "journal"));
	jrn->magic = DUX_JRNFILE_MAGIC;
	jrn->unique = unique;
	jrn->fd = fd;
	jrn->size = filesize - headsize;
	jrn->data = static_cast<uint8_t *>(m);
	return jrn;
}

}  // namespace

dux_jrnfile *jrnfile_create(dux_msg_f *msg, void *priv, uint32_t owner_unique,
			    const dux_jrnfile_file *file, uint64_t size, bool quiet_exists)
{
	char path[DUX_JRNFILE_PATHLEN];
	(void)dux_jrnfile_resolve_filepath(file, path);
	const uint64_t page = page_size();
	// Rounded up to whole pages because mmap accepts only a page-aligned file offset for the data
	// area.
	const uint64_t headsize = (DUXF_JRNHEAD_LEN + page - 1) / page * page;
	// Rounded down, so the file may be smaller than asked: with 4096-byte pages a size of 10000
	// gives 8192. At least one page must remain behind the head.
	const uint64_t filesize = size / page * page;
	ZAS_assert(filesize > headsize);

	// Never over an existing file: it may be a journal that is open and mapped.
	const int fd = open(path, O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
	// errno tells the caller why the create failed (an existing name is drawn again), so
	// it is kept across the message callback, which may change it.
	if (fd < 0) {
		const int e = errno;
		if (!(quiet_exists && e == EEXIST))
			msg(priv, MSG_ERR, "Can't create file '%s' (%s)\n", path, strerror(e));
		errno = e;
		return nullptr;
	}
	// The disk space is claimed up front, because later appends are plain stores into the mapping
	// and have no way to return a disk-full error.
	if (ZFIL_allocate(fd, (off_t)filesize, 1) != 0) {
		const int e = errno;
		msg(priv, MSG_ERR, "Can't allocate disk space for file '%s' (%s)\n", path,
		    strerror(e));
		errno = e;
		close_checked_keeping_errno(fd);
		return nullptr;
	}
	dux_jrnhead head;
	memset(&head, 0, sizeof head);
	memcpy(head.idstring, DUXF_JOURNAL_IDSTRING, sizeof DUXF_JOURNAL_IDSTRING);
	head.byteorder = DUXF_BYTEORDER;
	head.version = DUXF_VERSION;
	head.unique = file->unique;
	head.owner_unique = owner_unique;
	head.headlen = DUXF_JRNHEAD_LEN;
	head.headsize = (uint32_t)headsize;
	head.filesize = filesize;
	ZAS_assert(pwrite(fd, &head, sizeof head, 0) == (ssize_t)sizeof head);
	return map_data(msg, priv, path, fd, file->unique, headsize, filesize);
}

// Draws random file numbers until one is free. On success file->unique holds the number used,
// which the caller needs to find the file again; a failure other than EEXIST ends the search.
dux_jrnfile *jrnfile_create_drawn(dux_msg_f *msg, void *priv, uint32_t owner_unique,
				  dux_jrnfile_file *file, uint64_t size)
{
	for (;;) {
		// An existing name may belong to a journal in use: never reuse one.
		file->unique = (uint32_t)random();
		dux_jrnfile *jrn = jrnfile_create(msg, priv, owner_unique, file, size, true);
		if (jrn != nullptr || errno != EEXIST)
			return jrn;
	}
}

// Builds path/name into buffer, which must have room for DUX_JRNFILE_PATHLEN bytes, and returns
// the length without the ending zero. A path that would be cut off stops the process.
unsigned dux_jrnfile_resolve_filepath(const dux_jrnfile_file *file, char *buffer)
{
	ZAS_check_nonzero(file);
	ZAS_check_nonzero(buffer);
	char name[DUX_JRNFILE_PATHLEN];
	// The template is itself the printf format, so it must take exactly one argument, an unsigned
	// int.
	const int n = snprintf(name, sizeof name, file->filename_template, file->unique);
	ZAS_assert(n >= 0 && n < DUX_JRNFILE_PATHLEN);
	const int p = snprintf(buffer, DUX_JRNFILE_PATHLEN, "%s/%s", file->path, name);
	ZAS_assert(p >= 0 && p < DUX_JRNFILE_PATHLEN);
	return (unsigned)p;
}

dux_jrnfile *dux_jrnfile_create(dux_msg_f *msg, void *priv, uint32_t owner_unique,
				const dux_jrnfile_file *file, uint64_t size)
{
	DUX_CHECK_MSG(msg);
	return jrnfile_create(msg, priv, owner_unique, file, size, false);
}

// Returns NULL after a message when the file can't be opened or its head doesn't fit. The caller
// names both the file's own number and its owner's, so a journal of another store or book is
// refused even under the right name.
dux_jrnfile *dux_jrnfile_open(dux_msg_f *msg, void *priv, uint32_t owner_unique,
			      const dux_jrnfile_file *file)
{
	DUX_CHECK_MSG(msg);
	char path[DUX_JRNFILE_PATHLEN];
	(void)dux_jrnfile_resolve_filepath(file, path);
	const int fd = open(path, O_RDWR | O_CLOEXEC);
	if (fd < 0) {
		msg(priv, MSG_ERR, "Can't open file '%s' (%s)\n", path, strerror(errno));
		return nullptr;
	}
	const char *refusal = nullptr;
	struct stat st;
	dux_jrnhead head;
	const uint64_t page = page_size();
	if (fstat(fd, &st) != 0) {
		msg(priv, MSG_ERR, "Can't open file '%s' (%s)\n", path, strerror(errno));
		close_checked_keeping_errno(fd);
		return nullptr;
	}
	// The first failing test decides the message. The head is read only once the file is known to
	// be long enough, and its sizes are used for the mapping only after they passed: the offset
	// must be page-aligned, and touching a mapped page beyond the end of the file would raise
	// SIGBUS.
	if ((uint64_t)st.st_size < DUXF_JRNHEAD_LEN)
		refusal = "File '%s' is too small\n";
	else if (pread(fd, &head, sizeof head, 0) != (ssize_t)sizeof head)
		refusal = "File '%s' is too small\n";
	else if (head.headlen < DUXF_JRNHEAD_LEN)
		refusal = "Wrong header size in file '%s'\n";
	else if (memcmp(head.idstring, DUXF_JOURNAL_IDSTRING, sizeof DUXF_JOURNAL_IDSTRING) != 0)
		refusal = "Wrong file ID string in file '%s'\n";
	else if (head.version != DUXF_VERSION)
		refusal = "File version mismatch in file '%s'\n";
	else if (head.byteorder != DUXF_BYTEORDER)
		refusal = "Wrong byte order in file '%s'\n";
	else if (head.unique != file->unique)
		refusal = "Wrong unique value in file '%s'\n";
	else if (head.owner_unique != owner_unique)
		refusal = "Wrong owner unique value in file '%s'\n";
	else if (head.headlen > head.headsize || head.filesize <= head.headsize ||
		 head.headsize % page != 0 || head.filesize % page != 0)
		refusal = "Header size corruption in file '%s'\n";
	else if (head.filesize > (uint64_t)st.st_size)
		refusal = "File size error in file '%s'\n";
	if (refusal != nullptr) {
		// Each refusal text is a format with one %s for the path.
		msg(priv, MSG_ERR, refusal, path);
		ZAS_assert(close(fd) == 0);
		return nullptr;
	}
	return map_data(msg, priv, path, fd, head.unique, head.headsize, head.filesize);
}

void dux_jrnfile_close(dux_jrnfile **jrnp)
{
	ZAS_check_nonzero(jrnp);
	dux_jrnfile *jrn = *jrnp;
	DUX_CHECK_OBJ(jrn, DUX_JRNFILE_MAGIC);
	*jrnp = nullptr;
	// Length and address are those of the data area, just as map_data mapped it; the head page was
	// never part of the mapping.
	ZAS_assert(munmap(jrn->data, jrn->size) == 0);
	ZAS_assert(close(jrn->fd) == 0);
	jrn->magic = 0;
	free(jrn);
}

// Returns 1 when the name was removed and 0 when unlink failed, with errno telling why.
int dux_jrnfile_unlink(const dux_jrnfile_file *file)
{
	char path[DUX_JRNFILE_PATHLEN];
	(void)dux_jrnfile_resolve_filepath(file, path);
	return unlink(path) == 0;
}

// Appends one record at *seqp and moves *seqp behind it. Bytes from keepseq on are still needed
// and are not overwritten. Returns 0 on success, -1 when there is no room until keepseq advances,
// and -2 when the record is too long for this journal whatever keepseq is.
int dux_jrnfile_record(dux_jrnfile *jrn, uint64_t *seqp, uint64_t keepseq, unsigned type,
		       unsigned len, const void *data)
{
	DUX_CHECK_OBJ(jrn, DUX_JRNFILE_MAGIC);
	ZAS_check_nonzero(seqp);
	uint64_t seq = *seqp;
	ZAS_assert(keepseq <= seq);
	ZAS_assert(type >= 1 && type <= 255);
	const uint64_t S = jrn->size;
	// With S = 4096 the longest data is 2025 bytes: 2 * 2025 + 45 = 4095 passes, while 2026 gives
	// 4097 and is refused.
	if (len > kMaxLen || 2 * (uint64_t)len + 3 * OVERHEAD > S)
		return -2;
	// The log is circular, so the byte numbered keepseq + S lies on top of the one numbered
	// keepseq.
	const uint64_t maxseq = keepseq + S;
	uint64_t off = seq % S;
	// A record is not split across the end. With S = 4096 and off = 4000, 80 data bytes need 4000
	// + 80 + 30 = 4110, so a padding record of 96 bytes (81 of them data) fills the rest and the
	// record goes to offset 0. 66 data bytes would just fit.
	if (off + len + 2 * OVERHEAD > S) {
		const uint64_t pad = S - off;
		// Every record leaves room for one further head before the end of the area.
		ZAS_assert(pad >= OVERHEAD);
		if (seq + pad > maxseq)
			return -1;
		dux_jrnfile_encode(jrn->data + off, seq, DUXF_JRNREC_TYPE_PADDING,
				   (unsigned)(pad - OVERHEAD), nullptr);
		// Handed to the caller before room for the record itself is checked, so a return of -1 can
		// still have moved *seqp past the padding.
		seq += pad;
		*seqp = seq;
		off = 0;
	}
	if (seq + len + 2 * OVERHEAD > maxseq)
		return -1;
	dux_jrnfile_encode(jrn->data + off, seq, type, len, data);
	*seqp = seq + len + OVERHEAD;
	return 0;
}

// Returns the whole size of the record numbered seq, head and CRC included, or 0 when no valid
// record is there, which is how readers find the end of the log. *data points into the mapping, so
// it lasts only until the journal is closed or the space is written again.
uint64_t dux_jrnfile_decode(const dux_jrnfile *jrn, uint64_t seq, unsigned *type, unsigned *len,
			    const uint8_t **data)
{
	DUX_CHECK_OBJ(jrn, DUX_JRNFILE_MAGIC);
	return jrnfile_decode_at(jrn, seq, seq % jrn->size, type, len, data);
}

// Steps to the next record without a division. A record may end exactly at the end of the area,
// and the next one then starts at 0.
uint64_t jrnfile_next_off(const dux_jrnfile *jrn, uint64_t off, uint64_t size)
{
	off += size;
	ZAS_assert(off <= jrn->size);
	return off == jrn->size ? 0 : off;
}

uint64_t jrnfile_decode_at(const dux_jrnfile *jrn, uint64_t seq, uint64_t off, unsigned *type,
			   unsigned *len, const uint8_t **data)
{
	DUX_CHECK_OBJ(jrn, DUX_JRNFILE_MAGIC);
	ZAS_check_nonzero(data);
	*data = nullptr;
	const uint64_t S = jrn->size;
	ZAS_assert(off < S);
	// A sequence number from elsewhere may point anywhere, even too close to the end for
	// a record head.
	if (off + OVERHEAD > S)
		return 0;
	const uint8_t *p = jrn->data + off;
	const unsigned n = (unsigned)get_be(p + DUXF_JRNREC_LEN, 2);
	// The length is not yet verified, so it must be bounded before the CRC is computed over that
	// many bytes.
	if (off + OVERHEAD + n > S)
		return 0;
	// Tells a record of an earlier lap from the wanted one: with S = 4096, offset 100 holds number
	// 100 in one lap and 4196 in the next.
	if (get_be(p + DUXF_JRNREC_SEQ, 8) != seq)
		return 0;
	if (dux::crc32(0, p, DUXF_JRNREC_DATA + n) != get_be(p + DUXF_JRNREC_DATA + n, 4))
		return 0;
	if (type != nullptr)
		*type = p[DUXF_JRNREC_TYPE];
	if (len != nullptr)
		*len = n;
	*data = p + DUXF_JRNREC_DATA;
	return OVERHEAD + n;
}

uint64_t dux_jrnfile_resetseq(const dux_jrnfile *jrn, uint64_t seq)
{
	DUX_CHECK_OBJ(jrn, DUX_JRNFILE_MAGIC);
	// The start of a lap more than one full lap beyond seq: with size 4096 and seq 5000 it is 4096
	// * (1 + 2) = 12288, past 5000 + 4096 = 9096. Records already numbered up to one lap after seq
	// can't match numbers from there on.
	return jrn->size * (seq / jrn->size + 2);
}

jrnfile_resize_op dux_jrnfile_resize(dux_msg_f *msg, void *priv, uint32_t owner_unique,
				     const dux_jrnfile_file *infile, uint64_t newsize,
				     uint64_t inseq)
{
	DUX_CHECK_MSG(msg);
	ZAS_check_nonzero(infile);
	const uint64_t page = page_size();
	ZAS_assert(newsize > page && newsize % page == 0);
	jrnfile_resize_op op{nullptr, 0, 0, -1};

	dux_jrnfile *old = dux_jrnfile_open(msg, priv, owner_unique, infile);
	if (old == nullptr) {
		msg(priv, MSG_ERR, "Unable to open the journal file at: %s\n", infile->path);
		return op;
	}
	// newsize counts the head page, while a journal's size covers its data area alone.
	if (old->size == newsize - page) {
		msg(priv, MSG_PROGRESS, "Journal in %s did not have to resized\n", infile->path);
		op.jrn = old;
		// Nothing was copied, so the old numbers stay valid and the open journal goes to the
		// caller with result 0.
		op.new_keepseq = inseq;
		op.new_unique = old->unique;
		op.result = 0;
		return op;
	}
	dux_jrnfile_file outfile = *infile;
	// The old file exists, so its name is never drawn again.
	dux_jrnfile *out = jrnfile_create_drawn(msg, priv, owner_unique, &outfile, newsize);
	if (out == nullptr) {
		dux_jrnfile_close(&old);
		return op;
	}
	const uint64_t keepseq = dux_jrnfile_resetseq(out, inseq);
	uint64_t outseq = keepseq;
	uint64_t seq = inseq;
	for (;;) {
		unsigned type = 0, len = 0;
		const uint8_t *data = nullptr;
		const uint64_t n = dux_jrnfile_decode(old, seq, &type, &len, &data);
		if (n == 0)
			break;
		seq += n;
		// Padding depends on where the old area ended; dux_jrnfile_record adds what the new one
		// needs.
		if (type == DUXF_JRNREC_TYPE_PADDING)
			continue;
		// data points into the old mapping, so the old journal must stay open during the copy.
		// keepseq stays at the first copied record, which keeps the copy from overwriting itself
		// in a smaller journal.
		const int r = dux_jrnfile_record(out, &outseq, keepseq, type, len, data);
		if (r != 0) {
			dux_jrnfile_close(&old);
			msg(priv, MSG_ERR,
			    r == -1 ? "Not enough room for all entries in the new journal\n"
				    : "Error writing new journal\n");
			dux_jrnfile_close(&out);
			(void)dux_jrnfile_unlink(&outfile);
			return op;
		}
	}
	// The old file is closed but stays on disk under its old number; the copy has a number and
	// sequence range of its own, both returned in op.
	dux_jrnfile_close(&old);
	op.jrn = out;
	op.new_keepseq = keepseq;
	op.new_unique = outfile.unique;
	op.result = 1;
	return op;
}
