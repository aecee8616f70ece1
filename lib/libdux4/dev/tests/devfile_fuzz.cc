// Device files with arbitrary contents: the book, store and ban file openers check,
// refuse or open them, and a ban journal found in them replays and keeps working, never
// reading out of bounds. The first input byte chooses the kind and which checksums are
// made to match, so that the checks behind the checksums are reached too.
#include <fcntl.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "dux4/dux4l_banfile.h"
#include "dux4/dux4l_book.h"
#include "dux4/dux4l_chksum.h"
#include "dux4/dux4l_store.h"

namespace {

constexpr size_t kMaxFile = 64 * 1024;

void KeepLength(const void *, size_t len, void *priv)
{
	static_cast<std::vector<size_t> *>(priv)->push_back(len);
}

// Makes the tail pages and every entry reachable from the newer tail pass their checks.
void FixJournal(std::vector<uint8_t> &file, uint64_t off, uint64_t len, uint64_t salt)
{
	if (off % 4096 != 0 || len % 4096 != 0 || off > file.size() || len > file.size() - off ||
	    len <= 8192)
		return;
	uint8_t *area = file.data() + off;
	for (int i = 0; i < 2; i++) {
		auto *t = reinterpret_cast<dux4f_banjrn_tail *>(area + i * 4096);
		t->seq_tail &= ~uint64_t{7};
		t->chksum = DUX4F_banjrn_tail_chksum(t, salt);
	}
	const uint64_t jrnlen = len - 8192;
	uint64_t seq = reinterpret_cast<dux4f_banjrn_tail *>(area)->seq_tail;
	for (uint64_t walked = 0; walked < jrnlen;) {
		const uint64_t ro = seq % jrnlen;
		if (ro + 16 > jrnlen)
			break;
		auto *e = reinterpret_cast<dux4f_banjrn_entry *>(area + 8192 + ro);
		if (ro + 16 + e->len > jrnlen)
			e->len = static_cast<unsigned>(jrnlen - ro - 16);
		e->seq_lowword = static_cast<uint32_t>(seq);
		e->chksum = DUX4F_banjrn_entry_chksum(e, salt);
		const uint64_t size = DUX4F_BANENTRY_SIZE(e->len);
		walked += size;
		seq += size;
	}
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
	if (size < 1)
		return 0;
	static const std::string dir = [] {
		std::string base = ZT_FUZZ_TMPDIR "/dux4-devfile-fuzz.XXXXXX";
		std::vector<char> tmpl(base.begin(), base.end());
		tmpl.push_back('\0');
		if (mkdtemp(tmpl.data()) == nullptr)
			abort();
		return std::string(tmpl.data());
	}();
	static dux4l_conf_env *env = [] {
		dux4l_conf_env *e = DUX4L_conf_env();
		dux4l_conf_book *b = DUX4L_conf_book(e);
		dux4l_conf_store *s = DUX4L_conf_store(b);
		const std::string path = dir + "/dev";
		DUX4L_conf_book_set(&DUX4L_msg_null, b, "id", "book1");
		DUX4L_conf_book_set(&DUX4L_msg_null, b, "filename", path.c_str());
		DUX4L_conf_book_set(&DUX4L_msg_null, b, "size", "64k");
		DUX4L_conf_store_set(&DUX4L_msg_null, s, "id", "store1");
		DUX4L_conf_store_set(&DUX4L_msg_null, s, "filename", path.c_str());
		return e;
	}();
	dux4l_conf_book *book_conf = TAILQ_FIRST(&env->books);
	dux4l_conf_store *store_conf = TAILQ_FIRST(&book_conf->stores);

	const uint8_t mode = data[0];
	std::vector<uint8_t> file(data + 1, data + std::min(size, kMaxFile));
	// Most inputs are short: give them room behind a header so that journals fit.
	if (mode & 0x10)
		file.resize(kMaxFile);
	const bool fix = mode & 0x04;
	const dux4l_msg msg = DUX4L_msgsubject_static(&DUX4L_msg_null, nullptr);
	const std::string path = dir + "/dev";

	switch (mode & 0x03) {
	case 0:  // book
		if (fix && file.size() >= sizeof(dux4f_book_header)) {
			auto *h = reinterpret_cast<dux4f_book_header *>(file.data());
			memcpy(h->idstring, DUX4F_BOOK_IDSTRING, sizeof DUX4F_BOOK_IDSTRING);
			h->version = DUX4F_BOOK_VERSION;
			h->version_minor &= 1;
			if (mode & 0x08)
				for (dux4f_book_section &s : h->section)
					if (s.type == DUX4F_BOOK_SECTION_BANJOURNAL)
						FixJournal(file, s.offset, s.size, h->journal_salt);
			h->chksum = DUX4F_bookhdr_chksum(h);
		}
		break;
	case 1:  // store
		if (fix && file.size() >= sizeof(dux4f_store_header)) {
			auto *h = reinterpret_cast<dux4f_store_header *>(file.data());
			memcpy(h->idstring, DUX4F_STORE_IDSTRING, sizeof DUX4F_STORE_IDSTRING);
			h->version = DUX4F_STORE_VERSION;
			h->version_minor &= 1;
			h->chksum = DUX4F_storehdr_chksum(h);
		}
		break;
	default:  // ban file
		if (fix && file.size() >= sizeof(dux4f_banfile_header)) {
			auto *h = reinterpret_cast<dux4f_banfile_header *>(file.data());
			memcpy(h->idstring, DUX4F_BANFILE_IDSTRING, sizeof DUX4F_BANFILE_IDSTRING);
			h->version = DUX4F_BANFILE_VERSION;
			h->version_minor &= 1;
			h->ban_format = 1;
			h->ban_format_minor = 0;
			if (mode & 0x08)
				FixJournal(file, h->headsize, h->filesize - h->headsize, h->salt);
			h->chksum = DUX4F_banfile_chksum(h);
		}
		break;
	}

	unlink(path.c_str());
	int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
	if (fd < 0)
		abort();
	if (!file.empty() &&
	    write(fd, file.data(), file.size()) != static_cast<ssize_t>(file.size()))
		abort();
	close(fd);

	dux4l_banjrn *j = nullptr;
	switch (mode & 0x03) {
	case 0: {
		dux4f_book_header h;
		(void)DUX4L_bookhdr_read(&DUX4L_msg_null, book_conf, &h);
		dux4l_book *book = DUX4L_book_open(&DUX4L_msg_null, book_conf, nullptr);
		if (book != nullptr) {
			if (DUX4L_book_has_banjrn(book))
				j = DUX4L_book_banjrn(&DUX4L_msg_null, book, nullptr);
			DUX4L_book_close(&book);
		}
		break;
	}
	case 1: {
		dux4l_store *store = DUX4L_store_open(&DUX4L_msg_null, store_conf, nullptr);
		if (store != nullptr)
			DUX4L_store_close(&store);
		break;
	}
	default: {
		dux4f_banfile_header h;
		(void)DUX4L_banfile_read_header(&msg, path.c_str(), &h);
		j = DUX4L_banfile_open(&msg, path.c_str(), nullptr);
		break;
	}
	}
	if (j != nullptr) {
		// As a host would: the replayed bans are its oldest, dropped in their order.
		std::vector<size_t> held;
		DUX4L_banjrn_replay(j, KeepLength, &held);
		DUX4L_banjrn_add(j, "fuzz", 4);
		for (size_t len : held)
			DUX4L_banjrn_drop(j, len);
		DUX4L_banjrn_replay(j, nullptr, nullptr);
		DUX4L_banjrn_drop(j, 4);
		DUX4L_banjrn_close(&j);
	}
	return 0;
}
