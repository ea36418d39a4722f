// The two ways from (namespace, file id) to a content address in a schema-2 output: the
// convention links under shards/{slug}/ (write_convention_symlinks) and the binary catalogs
// under manifest/ (write_namespace_catalogs).
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "bake/bundle.hpp"
#include "errors/tool_error.hpp"
#include "manifest/catalog.hpp"
#include "store/change_list.hpp"
#include "store/link_ledger.hpp"
#include "store/output_folder.hpp"
#include "store/output_layout.hpp"
#include "store/published_set.hpp"

namespace pak {

// Each namespace label with its records (one per file, ascending file id), labels in ascending
// byte-wise order.
using RecordMap = std::vector<std::pair<std::string, std::vector<CatalogEntry>>>;

// Fails when a label's slug is "." or "..", or equals the slug of an earlier label: either would
// make links or catalogs of one namespace land where another's belong.
ToolResult<void> check_namespace_slugs(const BundleMap& bundle);

// One link per record at shards/{slug}/0x{id:08X}.bin pointing at ../{p2}/{hash}.bin; every
// link created or replaced, and every one `published` did not have, goes to `changes`. Links that
// `previous` (the ledger of the last publication) vouches for are not looked at; an empty ledger
// has every link looked at. Once the whole phase is done, a folder is recorded in `next` only when
// the run knows every link of it to stand at a change time any later change will differ from:
// one the run did not change and whose change time is still the one it had before, or one whose
// links are all read back as they should be with its change time not moving meanwhile.
ToolResult<void> write_convention_symlinks(const RecordMap& records, OutputFolder& out,
                                           const LinkLedger& previous, LinkLedger& next,
                                           const PublishedSet& published, ChangeList& changes);

// Writes the ledger under a temporary name, to be published with the other root files.
ToolResult<void> stage_link_ledger(const LinkLedger& ledger, RootFiles& root_files);

// One catalog per label at manifest/{slug}.bin, written under a temporary name and published
// later with the other root files. Returns the labels in ascending byte-wise order.
ToolResult<std::vector<std::string>> write_namespace_catalogs(RecordMap records, OutputFolder& out,
                                                              RootFiles& root_files);

}  // namespace pak
