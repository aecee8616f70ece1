// Access control lists a test declares, and the match modules ask for.
#include <arpa/inet.h>

#include <cstring>

#include "internal.h"
#include "zeltrop/zas.h"

namespace zt::host {

// Turns a test's list of address texts into entries that an address is matched against in the
// order given. The constructor strips a leading "!" and splits off any prefix; Match returns the
// verdict of the first entry that covers the address. ZRT_acl_match gets back to the object
// through acl_.priv, and acl_.name borrows name_, so the object must keep its address while its
// handle is in use.
Acl::Acl(const std::string &name, const std::vector<std::string> &entries) : name_(name)
{
	for (const std::string &text : entries) {
		Entry e{};
		std::string t = text;
		if (!t.empty() && t[0] == '!') {
			e.refuse = true;
			t.erase(0, 1);
		}
		const size_t slash = t.find('/');
		const std::string addr = t.substr(0, slash);
		if (inet_pton(AF_INET, addr.c_str(), e.addr) == 1) {
			e.family = AF_INET;
			e.prefix = 32;
		} else if (inet_pton(AF_INET6, addr.c_str(), e.addr) == 1) {
			e.family = AF_INET6;
			e.prefix = 128;
		} else {
			ZAS_assert_text(false, "an ACL entry is an address literal");
		}
		if (slash != std::string::npos) {
			const unsigned prefix =
			    static_cast<unsigned>(std::stoul(t.substr(slash + 1)));
			ZAS_assert_text(prefix <= e.prefix, "an ACL prefix fits its address");
			e.prefix = prefix;
		}
		entries_.push_back(e);
	}
	memset(&acl_, 0, sizeof acl_);
	acl_.magic = ZRT_ACL_MAGIC;
	acl_.name = name_.c_str();
	acl_.priv = this;
}

Acl::~Acl()
{
	acl_.magic = 0;
}

bool Acl::Match(ZCL_IP ip) const
{
	ZAS_assert_text(ZSA_Sane(ip), "an address of the host");
	++matches_;
	const unsigned char *bytes = nullptr;
	const int family = ZSA_GetPtr(ip, &bytes);
	for (const Entry &e : entries_) {
		if (e.family != family)
			continue;
		const unsigned whole = e.prefix / 8, rest = e.prefix % 8;
		if (memcmp(e.addr, bytes, whole) != 0)
			continue;
		if (rest != 0) {
			const unsigned mask = (0xFFu << (8 - rest)) & 0xFFu;
			if ((e.addr[whole] & mask) != (bytes[whole] & mask))
				continue;
		}
		return !e.refuse;
	}
	// An address that no entry covers gets the same answer as a refused one.
	return false;
}

}  // namespace zt::host

extern "C" int ZRT_acl_match(ZRT_CTX ctx, ZCL_ACL acl, ZCL_IP ip)
{
	ZAS_check_obj(ctx, ZRT_CTX_MAGIC);
	ZAS_check_obj(acl, ZRT_ACL_MAGIC);
	return static_cast<const zt::host::Acl *>(acl->priv)->Match(ip) ? 1 : 0;
}
