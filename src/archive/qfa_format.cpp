// The QFA archive's fixed-layout records read and written, field by field.
#include "archive/qfa_format.hpp"

#include "common/try.hpp"

namespace pak {

// Fields are read in stored order, 4+4+4+8+4 = 24 bytes, which matches kQfaHeaderSize. The first
// field cut short returns the error of rec::field, which is given the field and record names.
RecordResult<QfaHeader> QfaHeader::read(ByteCursor& c) {
  QfaHeader h;
  PAK_CHECK(rec::field(c, h.magic, "magic", "QfaHeader"));
  PAK_CHECK(rec::field(c, h.version, "version", "QfaHeader"));
  PAK_CHECK(rec::field(c, h.entry_count, "entry_count", "QfaHeader"));
  PAK_CHECK(rec::field(c, h.index_offset, "index_offset", "QfaHeader"));
  PAK_CHECK(rec::field(c, h.metadata_size, "metadata_size", "QfaHeader"));
  return h;
}

// The write order must match the read order above, or written headers will not read back.
void QfaHeader::write(ByteWriter& w) const {
  w.bytes(magic).put(version).put(entry_count).put(index_offset).put(metadata_size);
}

// Namespace bytes come first, then two u32 values. The bytes are stored raw here and checked as a
// label only by the caller.
RecordResult<QfaNamespaceIndexEntry> QfaNamespaceIndexEntry::read(ByteCursor& c) {
  QfaNamespaceIndexEntry e;
  PAK_CHECK(rec::field(c, e.ns, "namespace", "QfaNamespaceIndexEntry"));
  PAK_CHECK(rec::field(c, e.start_index, "start_index", "QfaNamespaceIndexEntry"));
  PAK_CHECK(rec::field(c, e.entry_count, "entry_count", "QfaNamespaceIndexEntry"));
  return e;
}

void QfaNamespaceIndexEntry::write(ByteWriter& w) const {
  w.bytes(ns).put(start_index).put(entry_count);
}

// Nine fields in stored order. `reserved` is kept as read, so a read followed by a write
// reproduces it.
RecordResult<QfaEntry> QfaEntry::read(ByteCursor& c) {
  QfaEntry e;
  PAK_CHECK(rec::field(c, e.ns, "namespace", "QfaEntry"));
  PAK_CHECK(rec::field(c, e.file_id, "file_id", "QfaEntry"));
  PAK_CHECK(rec::field(c, e.type_id, "type_id", "QfaEntry"));
  PAK_CHECK(rec::field(c, e.offset, "offset", "QfaEntry"));
  PAK_CHECK(rec::field(c, e.size, "size", "QfaEntry"));
  PAK_CHECK(rec::field(c, e.comp_size, "comp_size", "QfaEntry"));
  PAK_CHECK(rec::field(c, e.flags, "flags", "QfaEntry"));
  PAK_CHECK(rec::field(c, e.storage_id, "storage_id", "QfaEntry"));
  PAK_CHECK(rec::field(c, e.reserved, "reserved", "QfaEntry"));
  return e;
}

// Same field order as read, split over two statements. operator== compares every field, `reserved`
// included.
void QfaEntry::write(ByteWriter& w) const {
  w.bytes(ns).put(file_id).put(type_id).put(offset).put(size).put(comp_size).put(flags);
  w.put(storage_id).put(reserved);
}

}  // namespace pak
