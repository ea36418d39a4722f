// The v1 and v2 documents: exact bytes, what a JSON parser reads back, and the shard-key order.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <map>
#include <random>
#include <string>

#include "dat/namespace.hpp"
#include "manifest/json_writer.hpp"
#include "manifest/manifest_v1.hpp"
#include "manifest/v2.hpp"

namespace pak {
namespace {

using nlohmann::json;

// Hex forms of the SHA-256 of "" and of "abc", which the templates below insert through
// with_hashes.
const std::string kEmptyHex = "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";
const std::string kAbcHex = "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad";

Sha256Digest digest_of(std::string_view s) {
  return Sha256().digest(s);
}

// Replaces every "{abc}" and "{empty}" in a template by the two known digests.
std::string with_hashes(std::string text) {
  // Each search restarts from the beginning. The digests contain no brace, so every pass removes
  // one mark and the loop ends.
  for (auto [mark, value] : {std::pair{"{abc}", kAbcHex}, std::pair{"{empty}", kEmptyHex}}) {
    for (auto at = text.find(mark); at != std::string::npos; at = text.find(mark))
      text.replace(at, std::string_view(mark).size(), value);
  }
  return text;
}

TEST(JsonString, EscapesExactlyTheRequiredBytes) {
  struct Case {
    std::string in, out;
  };
  for (const Case& c : {
           Case{"plain/text:0x1", R"("plain/text:0x1")"},
           Case{"a\"b\\c", R"("a\"b\\c")"},
           Case{"\b\t\n\f\r", R"("\b\t\n\f\r")"},
           Case{std::string("\x00\x01\x0b\x1f", 4), R"("\u0000\u0001\u000b\u001f")"},
           Case{"\x7f caf\xc3\xa9 \xe2\x80\x94 /", "\"\x7f caf\xc3\xa9 \xe2\x80\x94 /\""},
           Case{"", R"("")"},
       }) {
    std::string out;
    append_json_string(out, c.in);
    EXPECT_EQ(out, c.out);
    // json_string_size must predict the exact length, quotes included.
    EXPECT_EQ(json_string_size(c.in), out.size());
    EXPECT_EQ(json::parse(out).get<std::string>(), c.in);
  }
}

Manifest sample_manifest() {
  Manifest m;
  m.generated_at = "2000-02-29T00:00:00Z";
  m.source = {1, 2, 3};
  m.boot_pack.size = 1234;
  m.boot_pack.sha256 = kAbcHex;
  m.boot_pack.covers = {"eor/portal:0x0E000002", "eor/cell:0xA9B4FFFE"};
  // add_label returns a handle that add_shard accepts in place of a label string. This label's
  // quote, backslash and 0x01 must be escaped inside the shard key.
  const ShardMap::Label odd = m.shards.add_label("q\"t\\\x01");
  // Added out of key order on purpose.
  m.shards.add_shard("eor/portal", 0x0E000002, digest_of("abc"), 3);
  m.shards.add_shard(odd, 1, digest_of(""), 0);
  m.shards.add_shard("eor/cell", 0xA9B4FFFE, digest_of("abc"), 3);
  return m;
}

// Shards come out sorted by key text, while covers keep their given order. Two shards with the
// same digest share the same url, shards/<sha256>.bin.
TEST(ManifestV1, FullDocumentExactBytes) {
  const std::string expected = with_hashes(R"json({
  "version": 1,
  "generated_at": "2000-02-29T00:00:00Z",
  "source": {
    "portal_dat_iteration": 1,
    "cell_dat_iteration": 2,
    "local_dat_iteration": 3
  },
  "boot_pack": {
    "url": "boot.qfa",
    "size": 1234,
    "sha256": "{abc}",
    "covers": [
      "eor/portal:0x0E000002",
      "eor/cell:0xA9B4FFFE"
    ]
  },
  "shards": {
    "eor/cell:0xA9B4FFFE": {
      "sha256": "{abc}",
      "size": 3,
      "url": "shards/{abc}.bin"
    },
    "eor/portal:0x0E000002": {
      "sha256": "{abc}",
      "size": 3,
      "url": "shards/{abc}.bin"
    },
    "q\"t\\\u0001:0x00000001": {
      "sha256": "{empty}",
      "size": 0,
      "url": "shards/{empty}.bin"
    }
  }
})json");
  EXPECT_EQ(sample_manifest().to_json(), expected);
}

TEST(ManifestV1, ParsesBackToTheRecords) {
  const Manifest m = sample_manifest();
  // The document must parse as JSON as well as match byte for byte.
  const json doc = json::parse(m.to_json());
  EXPECT_EQ(doc["version"], 1);
  EXPECT_EQ(doc["source"]["local_dat_iteration"], 3);
  EXPECT_EQ(doc["boot_pack"]["covers"],
            json::array({"eor/portal:0x0E000002", "eor/cell:0xA9B4FFFE"}));
  ASSERT_EQ(doc["shards"].size(), 3u);
  const json& odd = doc["shards"]["q\"t\\\x01:0x00000001"];
  EXPECT_EQ(odd["sha256"], kEmptyHex);
  EXPECT_EQ(odd["size"], 0);
  EXPECT_EQ(odd["url"], "shards/" + kEmptyHex + ".bin");

  // The lazy accessors agree with the document.
  std::vector<std::string> keys;
  // sorted() yields slots in key order. key() builds the key text from a slot, and entry() expands
  // it into sha256, size and url.
  for (const ShardMap::Slot& s : m.shards.sorted()) {
    keys.push_back(m.shards.key(s));
    const ShardEntry e = ShardMap::entry(s);
    EXPECT_EQ(doc["shards"][keys.back()]["sha256"], e.sha256);
    EXPECT_EQ(doc["shards"][keys.back()]["url"], e.url);
    EXPECT_EQ(doc["shards"][keys.back()]["size"], e.size);
  }
  EXPECT_EQ(keys, (std::vector<std::string>{"eor/cell:0xA9B4FFFE", "eor/portal:0x0E000002",
                                            "q\"t\\\x01:0x00000001"}));
}

// A default source is written as three zeros, and no covers or shards give [] and {}.
TEST(ManifestV1, EmptyBundleWritesEmptyContainers) {
  Manifest m;
  m.generated_at = "1970-01-01T00:00:00Z";
  m.boot_pack.size = 72;
  m.boot_pack.sha256 = kEmptyHex;
  EXPECT_EQ(m.to_json(), with_hashes(R"json({
  "version": 1,
  "generated_at": "1970-01-01T00:00:00Z",
  "source": {
    "portal_dat_iteration": 0,
    "cell_dat_iteration": 0,
    "local_dat_iteration": 0
  },
  "boot_pack": {
    "url": "boot.qfa",
    "size": 72,
    "sha256": "{empty}",
    "covers": []
  },
  "shards": {}
})json"));
}

TEST(ManifestV1, LargeValuesAreWrittenInFull) {
  Manifest m;
  // These are the largest 32-bit and 64-bit values. The unsigned getters read them back unchanged
  // only if every digit was written.
  m.version = 4294967295u;
  m.source = {4294967295u, 0, 7};
  m.boot_pack.size = 18446744073709551615ull;
  m.shards.add_shard("l", 5, digest_of("abc"), 18446744073709551615ull);
  const json doc = json::parse(m.to_json());
  EXPECT_EQ(doc["version"].get<std::uint32_t>(), 4294967295u);
  EXPECT_EQ(doc["source"]["portal_dat_iteration"].get<std::uint32_t>(), 4294967295u);
  EXPECT_EQ(doc["boot_pack"]["size"].get<std::uint64_t>(), 18446744073709551615ull);
  EXPECT_EQ(doc["shards"]["l:0x00000005"]["size"].get<std::uint64_t>(), 18446744073709551615ull);
}

std::vector<std::string> keys_of(const ShardMap& map) {
  std::vector<std::string> keys;
  for (const ShardMap::Slot& s : map.sorted()) keys.push_back(map.key(s));
  return keys;
}

TEST(ShardMap, KeysSortByWholeTextAcrossLabels) {
  ShardMap map;
  map.add_shard("eor/cell", 0x00000001, digest_of("a"), 1);
  map.add_shard("eor/cell", 0xA9B4FFFE, digest_of("a"), 1);
  map.add_shard("eor/cell2", 0xFFFFFFFF, digest_of("a"), 1);
  map.add_shard("eor/portal", 0x0E000007, digest_of("a"), 1);
  map.add_shard("eor/portal", 0x0E000002, digest_of("a"), 1);
  map.add_shard("eor/cell2", 0x00000000, digest_of("a"), 1);
  // '2' (0x32) sorts before ':' (0x3A), so every eor/cell2 key precedes every eor/cell key.
  EXPECT_EQ(keys_of(map),
            (std::vector<std::string>{"eor/cell2:0x00000000", "eor/cell2:0xFFFFFFFF",
                                      "eor/cell:0x00000001", "eor/cell:0xA9B4FFFE",
                                      "eor/portal:0x0E000002", "eor/portal:0x0E000007"}));
}

TEST(ShardMap, KeyPutTwiceKeepsTheLaterEntry) {
  ShardMap map;
  // The digest of "old" is later replaced, so the entry count stays at 2.
  map.add_shard("eor/portal", 2, digest_of("old"), 3);
  map.add_shard("eor/portal", 1, digest_of("x"), 1);
  map.add_shard("eor/portal", 2, digest_of("new"), 3);
  ASSERT_EQ(map.size(), 2u);
  // sorted()[1] is id 2, which must hold the later digest.
  EXPECT_EQ(ShardMap::entry(map.sorted()[1]), ShardEntry::from_digest(digest_of("new"), 3));
  // Adding after a read sorts again.
  map.add_shard("eor/portal", 0, digest_of("y"), 1);
  EXPECT_EQ(keys_of(map),
            (std::vector<std::string>{"eor/portal:0x00000000", "eor/portal:0x00000001",
                                      "eor/portal:0x00000002"}));
}

// The compact map must behave exactly like a std::map from key text to entry, also for labels that
// hold colons and so continue other labels' keys ("a" and "a:0x0").
TEST(ShardMap, MatchesAnOrderedMapOfKeyTexts) {
  const std::vector<std::string> labels = {
      "a", "a:0x0", "a:0xF", "a:", "eor/cell", "eor/cell2", "eor/cell:", "b", "a:0x00000001"};
  // A fixed seed makes every run draw the same sequence.
  std::mt19937 rng(1234);
  for (int round = 0; round < 20; ++round) {
    ShardMap map;
    std::map<std::string, ShardEntry> oracle;
    for (int i = 0; i < 300; ++i) {
      const std::string& label = labels[rng() % labels.size()];
      // A few ids with many repeats, plus the extremes that decide cross-label order.
      const std::uint32_t ids[] = {0, 1, 0x0F, 0xFFFFFFFF, static_cast<std::uint32_t>(rng())};
      const std::uint32_t id = ids[rng() % 5];
      const Sha256Digest d = digest_of(std::to_string(i));
      map.add_shard(label, id, d, i);
      // insert_or_assign matches the later-wins rule of add_shard.
      oracle.insert_or_assign(format_shard_key(label, id), ShardEntry::from_digest(d, i));
    }
    // Equal sizes plus an in-order walk show the same keys, entries and order.
    ASSERT_EQ(map.size(), oracle.size());
    auto it = oracle.begin();
    for (const ShardMap::Slot& s : map.sorted()) {
      ASSERT_EQ(map.key(s), it->first);
      ASSERT_EQ(ShardMap::entry(s), it->second);
      ++it;
    }
  }
}

ManifestV2 sample_v2() {
  BootPack pack;
  pack.size = 4096;
  pack.sha256 = kAbcHex;
  pack.covers = {"eor/portal:0x0E000002"};
  ManifestV2 m;
  m.generated_at = "2099-12-31T23:59:59Z";
  m.source = {10, 20, 30};
  // Converting the BootPack into a BootPackV2 drops its covers.
  m.boot_pack = BootPackV2(std::move(pack));
  m.namespaces = {"eor/cell", "eor/portal"};
  return m;
}

// A v2 document lists namespaces instead of shards, and its boot_pack has no covers.
TEST(ManifestV2, DocumentExactBytes) {
  const std::string head = with_hashes(R"json({
  "version": 2,
  "generated_at": "2099-12-31T23:59:59Z",
  "source": {
    "portal_dat_iteration": 10,
    "cell_dat_iteration": 20,
    "local_dat_iteration": 30
  },
  "boot_pack": {
    "url": "boot.qfa",
    "size": 4096,
    "sha256": "{abc}"
  },
  "catalog_version": 1,
  "namespaces": [
    "eor/cell",
    "eor/portal"
  ],
  "shard_url_template": "shards/{sha256_prefix2}/{sha256}.bin",
  "catalog_url_template": )json");
  ManifestV2 m = sample_v2();
  // The catalog template is set by default. The document ends with a newline and "}" with nothing
  // after.
  EXPECT_EQ(m.to_json(), head + "\"manifest/{namespace_slug}.bin\"\n}");
  // A reset template is written as JSON null.
  m.catalog_url_template.reset();
  EXPECT_EQ(m.to_json(), head + "null\n}");
  EXPECT_TRUE(json::parse(m.to_json())["catalog_url_template"].is_null());
}

TEST(ManifestV2, EmptyBundle) {
  ManifestV2 m;
  m.generated_at = "1970-01-01T00:00:00Z";
  // BootPackV2 can also be built directly from url, size and hash.
  m.boot_pack = BootPackV2("boot.qfa", 72, kEmptyHex);
  const std::string doc = m.to_json();
  // Default namespaces are empty and are written as [] on one line.
  EXPECT_NE(doc.find("\n  \"namespaces\": [],\n"), std::string::npos) << doc;
  const json parsed = json::parse(doc);
  EXPECT_EQ(parsed["boot_pack"], (json{{"url", "boot.qfa"}, {"size", 72}, {"sha256", kEmptyHex}}));
  // A default-constructed ManifestV2 already holds the catalog template.
  EXPECT_EQ(parsed["catalog_url_template"], "manifest/{namespace_slug}.bin");
  EXPECT_EQ(doc.back(), '}');
}

TEST(BootPackV2, ConversionKeepsUrlSizeAndHashAndDropsCovers) {
  BootPack pack{"boot.qfa", 99, kAbcHex, {"a:0x00000001", "b:0x00000002"}};
  const BootPackV2 copied(pack);
  // Covers cannot affect BootPackV2 equality, since the conversion drops them.
  EXPECT_EQ(copied, BootPackV2("boot.qfa", 99, kAbcHex));
  EXPECT_EQ(BootPackV2(std::move(pack)), copied);
}

}  // namespace
}  // namespace pak
