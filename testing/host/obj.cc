// Cached objects: flags and auxiliary attributes with counted mappings.
#include <cstring>

#include "internal.h"
#include "zeltrop/zas.h"

namespace {

void CheckOc(struct worker *wrk, const struct objcore *oc)
{
	ZAS_check_obj(wrk, WORKER_MAGIC);
	ZAS_check_obj(oc, OBJCORE_MAGIC);
}

void DropAttr(struct objcore *oc, int attr)
{
	auto it = oc->attrs.find(attr);
	if (it == oc->attrs.end())
		return;
	delete it->second.owned;
	oc->attrs.erase(it);
}

uintptr_t Map(struct objcore *oc, enum obj_attr attr)
{
	auto *m = new objcore::Mapping{AUX_MAPPING_MAGIC, attr};
	oc->mapped.insert(m);
	oc->taken++;
	return reinterpret_cast<uintptr_t>(m);
}

}  // namespace

namespace zt::host {

Object::Object() : oc_(new objcore)
{
	oc_->magic = OBJCORE_MAGIC;
}

Object::~Object()
{
	for (auto &a : oc_->attrs)
		delete a.second.owned;
	for (auto *m : oc_->mapped) {
		m->magic = 0;
		delete m;
	}
	oc_->magic = 0;
	delete oc_;
}

void Object::SetFlag(enum obj_flags flag, bool on)
{
	std::lock_guard<std::mutex> g(oc_->mtx);
	if (on)
		oc_->flags |= flag;
	else
		oc_->flags &= ~static_cast<unsigned>(flag);
}

void Object::SetAttr(enum obj_attr attr, const void *data, size_t len)
{
	std::lock_guard<std::mutex> g(oc_->mtx);
	DropAttr(oc_, attr);
	auto *bytes = new std::vector<char>(static_cast<const char *>(data),
					    static_cast<const char *>(data) + len);
	oc_->attrs[attr] = {bytes->data(), static_cast<ssize_t>(len), bytes};
}

void Object::SetAttrAt(enum obj_attr attr, const void *data, size_t len, size_t misalign)
{
	ZAS_assert(misalign < 16);
	std::lock_guard<std::mutex> g(oc_->mtx);
	DropAttr(oc_, attr);
	auto *bytes = new std::vector<char>(len + 32);
	const uintptr_t base = reinterpret_cast<uintptr_t>(bytes->data());
	char *at = bytes->data() + ((16 - (base & 15)) & 15) + misalign;
	memcpy(at, data, len);
	oc_->attrs[attr] = {at, static_cast<ssize_t>(len), bytes};
}

void Object::SetAttrRaw(enum obj_attr attr, const void *ptr, ssize_t len)
{
	std::lock_guard<std::mutex> g(oc_->mtx);
	DropAttr(oc_, attr);
	oc_->attrs[attr] = {ptr, len, nullptr};
}

void Object::RemoveAttr(enum obj_attr attr)
{
	std::lock_guard<std::mutex> g(oc_->mtx);
	DropAttr(oc_, attr);
}

std::optional<std::string> Object::Attr(enum obj_attr attr) const
{
	std::lock_guard<std::mutex> g(oc_->mtx);
	auto it = oc_->attrs.find(attr);
	if (it == oc_->attrs.end())
		return std::nullopt;
	if (it->second.ptr == nullptr || it->second.len <= 0)
		return std::string();
	return std::string(static_cast<const char *>(it->second.ptr),
			   static_cast<size_t>(it->second.len));
}

int Object::AuxRefs() const
{
	std::lock_guard<std::mutex> g(oc_->mtx);
	return static_cast<int>(oc_->mapped.size());
}

int Object::AuxTaken() const
{
	std::lock_guard<std::mutex> g(oc_->mtx);
	return oc_->taken;
}

}  // namespace zt::host

extern "C" {

int ObjCheckFlag(struct worker *wrk, struct objcore *oc, enum obj_flags of)
{
	CheckOc(wrk, oc);
	std::lock_guard<std::mutex> g(oc->mtx);
	return (oc->flags & of) != 0;
}

void ObjSetFlag(struct worker *wrk, struct objcore *oc, enum obj_flags of, int val)
{
	CheckOc(wrk, oc);
	std::lock_guard<std::mutex> g(oc->mtx);
	if (val)
		oc->flags |= of;
	else
		oc->flags &= ~static_cast<unsigned>(of);
}

int ObjHasAttr(struct worker *wrk, struct objcore *oc, enum obj_attr attr)
{
	CheckOc(wrk, oc);
	std::lock_guard<std::mutex> g(oc->mtx);
	return oc->attrs.count(attr) != 0;
}

uintptr_t ObjGetAuxAttr(struct worker *wrk, struct objcore *oc, uintptr_t oaref, enum obj_attr attr,
			ssize_t *len, const void **ptr)
{
	(void)oaref;
	CheckOc(wrk, oc);
	ZAS_check_nonzero(len);
	ZAS_check_nonzero(ptr);
	std::lock_guard<std::mutex> g(oc->mtx);
	auto it = oc->attrs.find(attr);
	if (it == oc->attrs.end())
		return 0;
	*len = it->second.len;
	*ptr = it->second.ptr;
	return Map(oc, attr);
}

uintptr_t ObjSetAuxAttr(struct worker *wrk, struct objcore *oc, uintptr_t oaref, enum obj_attr attr,
			ssize_t len, void **ptr)
{
	(void)oaref;
	CheckOc(wrk, oc);
	ZAS_check_nonzero(ptr);
	if (len <= 0)
		return 0;
	std::lock_guard<std::mutex> g(oc->mtx);
	DropAttr(oc, attr);
	auto *bytes = new std::vector<char>(static_cast<size_t>(len));
	oc->attrs[attr] = {bytes->data(), len, bytes};
	*ptr = bytes->data();
	return Map(oc, attr);
}

void ObjRelAuxAttr(struct worker *wrk, struct objcore *oc, uintptr_t *handle)
{
	CheckOc(wrk, oc);
	ZAS_check_nonzero(handle);
	std::lock_guard<std::mutex> g(oc->mtx);
	auto *m = reinterpret_cast<objcore::Mapping *>(*handle);
	ZAS_assert_text(m != nullptr && oc->mapped.count(m) == 1,
			"a mapped attribute handle of this object");
	oc->mapped.erase(m);
	m->magic = 0;
	delete m;
	*handle = 0;
}

}  // extern "C"
