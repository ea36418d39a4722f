// The schema-1 manifest and its JSON.
#include "manifest/manifest_v1.hpp"

#include <algorithm>
#include <charconv>
#include <numeric>

namespace pak {

namespace {

constexpr std::string_view kUrlHead = "shards/";
constexpr std::string_view kUrlTail = ".bin";

std::size_t decimal_digits(std::uint64_t n) {
  std::size_t d = 1;
  while (n >= 10) {
    n /= 10;
    ++d;
  }
  return d;
}

// The 11 bytes ":0xXXXXXXXX" that follow the label in a key.
struct KeyTail {
  char bytes[11];
  explicit KeyTail(std::uint32_t file_id) {
    static constexpr char kHexUpper[] = "0123456789ABCDEF";
    bytes[0] = ':';
    bytes[1] = '0';
    bytes[2] = 'x';
    for (int i = 0; i < 8; ++i) bytes[3 + i] = kHexUpper[(file_id >> (28 - 4 * i)) & 0x0F];
  }
};

// Byte-wise comparison of label_a + tail_a with label_b + tail_b, without building either.
int compare_keys(std::string_view la, const KeyTail& ta, std::string_view lb, const KeyTail& tb) {
  const std::size_t na = la.size() + sizeof ta.bytes;
  const std::size_t nb = lb.size() + sizeof tb.bytes;
  auto at = [](std::string_view l, const KeyTail& t, std::size_t i) {
    return static_cast<unsigned char>(i < l.size() ? l[i] : t.bytes[i - l.size()]);
  };
  for (std::size_t i = 0; i < std::min(na, nb); ++i) {
    const unsigned char a = at(la, ta, i), b = at(lb, tb, i);
    if (a != b) return a < b ? -1 : 1;
  }
  return na < nb ? -1 : (na > nb ? 1 : 0);
}

}  // namespace

void write_manifest_head(JsonWriter& w, std::uint32_t version, std::string_view generated_at,
                         const ManifestSource& source) {
  w.begin_object();
  w.key("version");
  w.value(std::uint64_t{version});
  w.key("generated_at");
  w.value(generated_at);
  w.key("source");
  write_json(w, source);
}

void write_boot_pack_head(JsonWriter& w, std::string_view url, std::uint64_t size,
                          std::string_view sha256) {
  w.key("boot_pack");
  w.begin_object();
  w.key("url");
  w.value(url);
  w.key("size");
  w.value(size);
  w.key("sha256");
  w.value(sha256);
}

void write_json(JsonWriter& w, const ManifestSource& source) {
  w.begin_object();
  w.key("portal_dat_iteration");
  w.value(std::uint64_t{source.portal_dat_iteration});
  w.key("cell_dat_iteration");
  w.value(std::uint64_t{source.cell_dat_iteration});
  w.key("local_dat_iteration");
  w.value(std::uint64_t{source.local_dat_iteration});
  w.end_object();
}

ShardEntry ShardEntry::from_digest(const Sha256Digest& digest, std::uint64_t size) {
  ShardEntry e{sha256_hex(digest), size, {}};
  e.url.reserve(kUrlHead.size() + e.sha256.size() + kUrlTail.size());
  e.url.append(kUrlHead).append(e.sha256).append(kUrlTail);
  return e;
}

ShardMap::Label ShardMap::add_label(std::string_view label) {
  if (const auto it = label_index_.find(label); it != label_index_.end()) return Label(it->second);
  const auto index = static_cast<std::uint32_t>(labels_.size());
  labels_.emplace_back(label);
  label_index_.emplace(labels_.back(), index);
  return Label(index);
}

void ShardMap::add_shard(Label label, std::uint32_t file_id, const Sha256Digest& digest,
                         std::uint64_t size) {
  slots_.push_back(Slot{digest, size, file_id, label.index_});
  normalized_ = false;
}

std::span<const ShardMap::Slot> ShardMap::sorted() const {
  if (!normalized_) normalize();
  return slots_;
}

void ShardMap::normalize() const {
  // Keys of different labels usually order like their "label:0x" prefixes, whatever the ids, so
  // labels get a rank in that order. The exception is a label that continues another one with
  // ":0x" (a label holding a colon): there the ids take part, and such labels are compared on
  // their whole key texts.
  const std::size_t nl = labels_.size();
  std::vector<std::string> prefixes(nl);
  for (std::size_t i = 0; i < nl; ++i) prefixes[i] = labels_[i] + ":0x";
  std::vector<std::uint32_t> order(nl);
  std::iota(order.begin(), order.end(), 0u);
  std::sort(order.begin(), order.end(),
            [&](std::uint32_t a, std::uint32_t b) { return prefixes[a] < prefixes[b]; });
  std::vector<std::uint32_t> rank(nl);
  std::vector<bool> whole_key(nl, false);
  for (std::size_t i = 0; i < nl; ++i) {
    rank[order[i]] = static_cast<std::uint32_t>(i);
    // Prefixes that continue prefixes[order[i]] follow it directly in sorted order.
    for (std::size_t j = i + 1; j < nl && prefixes[order[j]].starts_with(prefixes[order[i]]); ++j)
      whole_key[order[i]] = whole_key[order[j]] = true;
  }

  auto less = [&](const Slot& a, const Slot& b) {
    if (a.label == b.label) return a.file_id < b.file_id;
    if (!whole_key[a.label] && !whole_key[b.label]) return rank[a.label] < rank[b.label];
    return compare_keys(labels_[a.label], KeyTail(a.file_id), labels_[b.label],
                        KeyTail(b.file_id)) < 0;
  };
  auto same_key = [](const Slot& a, const Slot& b) {
    return a.label == b.label && a.file_id == b.file_id;
  };

  if (!std::is_sorted(slots_.begin(), slots_.end(), less))
    std::stable_sort(slots_.begin(), slots_.end(), less);
  // Equal keys are adjacent and in insertion order; keep the last of each run.
  std::size_t out = 0;
  for (std::size_t i = 0; i < slots_.size(); ++i) {
    if (i + 1 < slots_.size() && same_key(slots_[i], slots_[i + 1])) continue;
    slots_[out++] = slots_[i];
  }
  slots_.resize(out);
  normalized_ = true;
}

std::string Manifest::to_json() const {
  const std::span<const ShardMap::Slot> slots = shards.sorted();

  // Size the buffer once: the fixed parts generously, each shard member exactly.
  std::size_t capacity = 512 + json_string_size(generated_at) + json_string_size(boot_pack.url) +
                         json_string_size(boot_pack.sha256);
  for (const std::string& c : boot_pack.covers) capacity += json_string_size(c) + 8;
  // Each label's opening quote and escaped text, made once; a key is that, the id tail and a quote.
  std::vector<std::string> quoted_label(shards.label_count());
  for (std::size_t i = 0; i < quoted_label.size(); ++i) {
    append_json_string(quoted_label[i], shards.label_text(static_cast<std::uint32_t>(i)));
    quoted_label[i].pop_back();
  }
  // Per member: ",\n", indentation, key, ": {", the lines of sha256, size and url at level 3,
  // and the closing line.
  constexpr std::size_t kFixedPerShard = 2 + 4 + 3 + (2 + 6 + 10 + 66) + (2 + 6 + 8) +
                                         (1 + 6 + 7 + 2 + kUrlHead.size() + 64 + kUrlTail.size()) +
                                         (1 + 4 + 1);
  for (const ShardMap::Slot& s : slots)
    capacity += quoted_label[s.label].size() + 12 + kFixedPerShard + decimal_digits(s.size);

  std::string out;
  out.reserve(capacity);
  JsonWriter w(out);
  write_manifest_head(w, version, generated_at, source);
  write_boot_pack_head(w, boot_pack.url, boot_pack.size, boot_pack.sha256);
  w.key("covers");
  w.begin_array();
  for (const std::string& c : boot_pack.covers) {
    w.element();
    w.value(c);
  }
  w.end_array();
  w.end_object();

  w.key("shards");
  w.begin_object();
  std::string key;  // reused: the texts of a member live only while it is written
  char hash[64];
  char url[kUrlHead.size() + sizeof hash + kUrlTail.size()];
  kUrlHead.copy(url, kUrlHead.size());
  kUrlTail.copy(url + kUrlHead.size() + sizeof hash, kUrlTail.size());
  for (const ShardMap::Slot& s : slots) {
    key.assign(quoted_label[s.label]);
    key.append(KeyTail(s.file_id).bytes, sizeof(KeyTail::bytes));
    key.push_back('"');
    hex_encode_to(s.digest, hash);
    std::copy_n(hash, sizeof hash, url + kUrlHead.size());
    w.quoted_key(key);
    w.begin_object();
    w.key("sha256");
    w.plain_value(std::string_view(hash, sizeof hash));
    w.key("size");
    w.value(s.size);
    w.key("url");
    w.plain_value(std::string_view(url, sizeof url));
    w.end_object();
  }
  w.end_object();
  w.end_object();
  return out;
}

}  // namespace pak
