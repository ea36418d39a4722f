// The two ways from (namespace, file id) to a content address in a schema-2 output: the
// convention links under shards/{slug}/ and the binary catalogs under manifest/.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "manifest/catalog.hpp"
#include "tool/bundle.hpp"
#include "tool/change_list.hpp"
#include "tool/link_ledger.hpp"
#include "tool/output_folder.hpp"
#include "tool/output_layout.hpp"
#include "tool/published_set.hpp"
#include "tool/tool_error.hpp"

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
// has every link looked at. A folder is recorded in `next` once all its links stand, and only
// when nothing but this run changed it meanwhile: its change time before each change the run
// makes is the one the run's previous change left.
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
