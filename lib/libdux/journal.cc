// The store metadata journal (small object changes recorded between transactions and
// replayed into the object records) and the book's ban-list journal (bans appended one by
// one, moved into BANLIST chunks by a flush, dropped oldest first by a prune).
#include <stdio.h>
#include <string.h>

#include <bit>
#include <type_traits>
#include <vector>

#include "db_int.h"
#include "dux/dux_journal.h"

namespace {

// Big-endian integers and native floating-point values into a record being built.
struct record_writer {
	// The longest record built here is the stored-flag one, 8 + 4 + 8 + 8 = 28 bytes. Neither
	// method checks for room, so a longer record type needs a larger buffer.
	uint8_t buf[32];
	unsigned len = 0;
	void be(uint64_t v, int width)
	{
		// Fills from the last byte back while v shifts right: be(0x0102, 4) writes 00 00 01 02.
		// Bits above the given width are dropped.
		for (int i = width - 1; i >= 0; i--, v >>= 8)
			buf[len + (unsigned)i] = (uint8_t)v;
		len += (unsigned)width;
	}
	template <class F>
	void native(F v)
	{
		// Copied in the machine's own byte order. The replay can read it back because
		// dux_jrnfile_open refuses a file whose byte-order mark differs.
		memcpy(buf + len, &v, sizeof v);
		len += sizeof v;
	}
};

// Walks a record's data by moving p. It knows no end, so apply compares the length with kRecordLen
// before the first read.
struct record_reader {
	const uint8_t *p;
	// One load and a byte swap: the replay reads a record per object change.
	template <int width>
	uint64_t be()
	{
		static_assert(width == 4 || width == 8);
		using U = std::conditional_t<width == 8, uint64_t, uint32_t>;
		U v;
		// Record data may start at any address, so the load goes through memcpy and not through a
		// cast pointer.
		memcpy(&v, p, sizeof v);
		p += width;
		if constexpr (std::endian::native == std::endian::little) {
			if constexpr (width == 8)
				v = __builtin_bswap64(v);
			else
				v = __builtin_bswap32(v);
		}
		return v;
	}
	template <class F>
	F native()
	{
		F v;
		memcpy(&v, p, sizeof v);
		p += sizeof v;
		return v;
	}
};

// The data length each store-journal record type must have.
constexpr unsigned kRecordLen[DUX_JRN__MAX] = {0, 20, 16, 28, 8, 20};

// Begins a record with the 8-byte object id that apply reads first. An id of 0 is stopped here,
// before it can reach the journal and stop the replay.
record_writer start(dux_store *store, uint64_t *pseq, uint64_t objid)
{
	DUX_CHECK_OBJ(store, DUX_STORE_MAGIC);
	DUX_CHECK_OBJ(store->journal_jrnfile, DUX_JRNFILE_MAGIC);
	ZAS_check_nonzero(pseq);
	ZAS_assert(objid > 0);
	record_writer w;
	w.be(objid, 8);
	return w;
}

int finish(dux_store *store, uint64_t *pseq, dux_journal_op_e type, const record_writer &w)
{
	// Ties the fields a recorder wrote to the length apply demands, so a mismatch shows up when
	// recording and not at replay.
	ZAS_assert(w.len == kRecordLen[type]);
	// The result goes back to the caller: 0 when recorded, -1 when there is no room until
	// journal_keepseq moves on, -2 when the record is too long for this journal.
	return dux_jrnfile_record(store->journal_jrnfile, pseq, store->journal_keepseq, type, w.len,
				  w.buf);
}

void wrong_operation(unsigned type, unsigned len)
{
	char text[96];
	(void)snprintf(text, sizeof text, "Wrong DUX journal operation (type=%u len=%u)", type,
		       len);
	ZAS_Fail(__func__, ZAS_FILE, __LINE__, text, ZAS_ASSERT);
}

void apply(dux_db_ctx *ctx, dux_store *store, unsigned type, unsigned len, const uint8_t *data)
{
	// kRecordLen is indexed by type further down, so execution must not continue past this
	// failure.
	if (type >= DUX_JRN__MAX)
		wrong_operation(type, len);
	// Leaves before the length check, so a no-op record may carry data of any length.
	if (type == DUX_JRN_NOOP)
		return;
	ZAS_assert_text(len == kRecordLen[type], "journal record length matches its type");
	record_reader r{data};
	const uint64_t objid = r.be<8>();
	ZAS_assert_text(objid > 0, "journal record names an object");
	// Decoded in full before the lookup, so a broken record stops the process whether or
	// not its object still exists.
	float ttl = 0, grace = 0, keep = 0;
	double t_ban = 0;
	uint32_t metalen = 0, varyidx = 0;
	uint64_t bodylen = 0, varyval = 0;
	switch (type) {
	case DUX_JRN_TTLCHG:
		ttl = r.native<float>();
		grace = r.native<float>();
		keep = r.native<float>();
		break;
	case DUX_JRN_BANCHG: t_ban = r.native<double>(); break;
	case DUX_JRN_F_STORED:
		metalen = (uint32_t)r.be<4>();
		bodylen = r.be<8>();
		t_ban = r.native<double>();
		break;
	case DUX_JRN_VARY:
		varyidx = (uint32_t)r.be<4>();
		varyval = r.be<8>();
		ZAS_assert_text(varyidx > 0, "vary record names a vary index");
		break;
	default: break;
	}
	dux_db_obj *obj = dux_db_obj_get(ctx, store, objid);
	// The object may have been removed since the change was recorded; its record is then skipped,
	// which is not an error.
	if (obj == nullptr)
		return;
	// Records hold final values, not differences, and flags are set but not cleared, so applying a
	// record twice gives the same object as applying it once.
	switch (type) {
	case DUX_JRN_TTLCHG:
		obj->ttl = ttl;
		obj->grace = grace;
		obj->keep = keep;
		break;
	case DUX_JRN_BANCHG: obj->t_ban = t_ban; break;
	case DUX_JRN_F_STORED:
		obj->bodylen = bodylen;
		obj->metalen = metalen;
		obj->t_ban = t_ban;
		obj->flags |= DUXF_OBJ_F_STORED;
		break;
	case DUX_JRN_F_KILLED: obj->flags |= DUXF_OBJ_F_KILLED; break;
	case DUX_JRN_VARY:
		obj->varyidx = varyidx;
		obj->varyval = varyval;
		break;
	default: break;
	}
}

}  // namespace

// The order ttl, grace, keep must match the order in which apply reads them; the length check
// can't tell three swapped floats apart.
int dux_journal_record_ttlchg(dux_store *store, uint64_t *pseq, uint64_t objid, float ttl,
			      float grace, float keep)
{
	record_writer w = start(store, pseq, objid);
	w.native(ttl);
	w.native(grace);
	w.native(keep);
	return finish(store, pseq, DUX_JRN_TTLCHG, w);
}

int dux_journal_record_banchg(dux_store *store, uint64_t *pseq, uint64_t objid, double t_ban)
{
	record_writer w = start(store, pseq, objid);
	w.native(t_ban);
	return finish(store, pseq, DUX_JRN_BANCHG, w);
}

int dux_journal_record_flag_stored(dux_store *store, uint64_t *pseq, uint64_t objid,
				   uint32_t metalen, uint64_t bodylen, double t_ban)
{
	record_writer w = start(store, pseq, objid);
	w.be(metalen, 4);
	w.be(bodylen, 8);
	w.native(t_ban);
	return finish(store, pseq, DUX_JRN_F_STORED, w);
}

int dux_journal_record_flag_killed(dux_store *store, uint64_t *pseq, uint64_t objid)
{
	record_writer w = start(store, pseq, objid);
	return finish(store, pseq, DUX_JRN_F_KILLED, w);
}

int dux_journal_record_vary(dux_store *store, uint64_t *pseq, uint64_t objid, uint32_t varyidx,
			    uint64_t varyval)
{
	// apply stops the process on a vary index of 0, so such a record must not be written.
	ZAS_assert(varyidx > 0);
	record_writer w = start(store, pseq, objid);
	w.be(varyidx, 4);
	w.be(varyval, 8);
	return finish(store, pseq, DUX_JRN_VARY, w);
}

void dux_journal_play(dux_db_ctx *ctx, dux_store *store)
{
	DB_CHECK_STORE(ctx, store);
	const dux_jrnfile *jrn = store->journal_jrnfile;
	DUX_CHECK_OBJ(jrn, DUX_JRNFILE_MAGIC);
	// A reference: the position in stats_tmpcommit moves with each applied record, and a later
	// call goes on from there.
	uint64_t &seq = store->stats_tmpcommit.journal_seq;
	// The division is done once. After that jrnfile_next_off keeps off equal to seq % size.
	for (uint64_t off = seq % jrn->size;;) {
		unsigned type = 0, len = 0;
		const uint8_t *data = nullptr;
		const uint64_t size = jrnfile_decode_at(jrn, seq, off, &type, &len, &data);
		if (size == 0)
			return;
		apply(ctx, store, type, len, data);
		seq += size;
		off = jrnfile_next_off(jrn, off, size);
	}
}

// ---- ban list ----

int dux_banlist_append(dux_book *book, uint64_t *pseq, unsigned len, const void *ban)
{
	DUX_CHECK_OBJ(book, DUX_BOOK_MAGIC);
	DUX_CHECK_OBJ(book->banlist_jrnfile, DUX_JRNFILE_MAGIC);
	ZAS_check_nonzero(pseq);
	// An empty ban may come with a null pointer, since no data byte is then read from it.
	ZAS_assert(len == 0 || ban != nullptr);
	return dux_jrnfile_record(book->banlist_jrnfile, pseq, book->banlist_keepseq, DUX_BAN_ADD,
				  len, ban);
}

void dux_banlist_flush(dux_db_ctx *ctx)
{
	DB_CHECK(ctx);
	dux_book *book = ctx->book;
	const dux_jrnfile *jrn = book->banlist_jrnfile;
	DUX_CHECK_OBJ(jrn, DUX_JRNFILE_MAGIC);
	const unsigned max = dux_db_banlist_maxchunksize(ctx);
	std::vector<uint8_t> buf(max);
	unsigned buffered = 0;
	// Advances in stats_tmpcommit as bans are taken, so that the next flush starts behind the last
	// one moved into a chunk.
	uint64_t &seq = book->stats_tmpcommit.banlist_seq;
	for (;;) {
		unsigned type = 0, n = 0;
		const uint8_t *ban = nullptr;
		const uint64_t size = dux_jrnfile_decode(jrn, seq, &type, &n, &ban);
		if (size == 0)
			break;
		// Moved on before the type is looked at; otherwise a record that is no ban would be
		// decoded again without end.
		seq += size;
		if (type != DUX_BAN_ADD)
			continue;
		// Short bans share a chunk. With max = 100 and bans of 40, 50 and 30 bytes, the first two
		// fill 90 bytes; the third doesn't fit in the 10 left, so the 90 go out and the 30 start a
		// new buffer.
		if (buffered > 0 && n <= max - buffered) {
			memcpy(buf.data() + buffered, ban, n);
			buffered += n;
			continue;
		}
		if (buffered > 0) {
			dux_db_banlist_addchunk(ctx, buf.data(), buffered);
			buffered = 0;
		}
		if (n <= max) {
			memcpy(buf.data(), ban, n);
			buffered = n;
			continue;
		}
		// A ban longer than a chunk is split, after the buffered ones have gone out so the order
		// holds: 250 bytes with max = 100 become chunks of 100, 100 and 50.
		for (unsigned off = 0; off < n; off += max)
			dux_db_banlist_addchunk(ctx, ban + off, n - off < max ? n - off : max);
	}
	if (buffered > 0)
		dux_db_banlist_addchunk(ctx, buf.data(), buffered);
}

unsigned dux_banlist_prune(dux_db_ctx *ctx, unsigned prune)
{
	DB_CHECK(ctx);
	dux_book *book = ctx->book;
	DUX_CHECK_OBJ(book->banlist_jrnfile, DUX_JRNFILE_MAGIC);
	if (prune == 0)
		return 0;
	dux_db_bookstats &st = book->stats_tmpcommit;
	uint64_t left = prune;
	uint64_t dropped = 0;
	// The chunks hold the older bans, so they are pruned before the journal is touched. The counts
	// are bytes, not numbers of bans.
	if (st.banlist_len > 0) {
		const uint64_t n = dux_db_banlist_prune(ctx, left);
		dropped += n;
		left -= n;
	}
	// While chunks remain, nothing may be dropped from the journal, or newer bans would go before
	// older ones.
	if (st.banlist_len > 0 || left == 0)
		return (unsigned)dropped;
	while (left > 0) {
		unsigned type = 0, n = 0;
		const uint8_t *ban = nullptr;
		const uint64_t size =
		    dux_jrnfile_decode(book->banlist_jrnfile, st.banlist_seq, &type, &n, &ban);
		if (size == 0)
			break;
		ZAS_assert_text(type == DUX_BAN_NOOP || type == DUX_BAN_ADD,
				"ban-list journal holds bans only");
		if (type == DUX_BAN_ADD) {
			// The byte count must end on a ban boundary: with 20 bytes left to prune, a 20-byte
			// ban is dropped but a 25-byte one stops the process.
			ZAS_assert_text(n <= left, "bans are pruned whole");
			left -= n;
			dropped += n;
		}
		st.banlist_seq += size;
	}
	// Less than the amount asked for when the journal ran out of bans first.
	return (unsigned)dropped;
}
