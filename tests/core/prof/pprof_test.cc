// The pprof writer: mappings read from a maps text, and profiles that decode back (through
// the tests' own strict reader) to what was put in.
#include "core/prof/pprof.h"

#include <gtest/gtest.h>

#include "decode.h"

namespace qz::prof {
namespace {

// Only lines whose permissions hold x are kept. The read-only line, the garbage line and the line
// whose end lies below its start are dropped, which leaves four.
TEST(ParseMaps, KeepsExecutableMappingsOnly) {
  const std::string maps =
      "55d0c000-55d0d000 r--p 00000000 08:01 1234 /usr/bin/agent\n"
      "55d0d000-55d0f000 r-xp 00001000 08:01 1234 /usr/bin/agent\n"
      "7f00a000-7f00b000 r-xp 00002000 08:01 99   /opt/my libs/libx.so (deleted)\n"
      "7f00c000-7f00d000 r-xp 00000000 00:00 0\n"
      "garbage line\n"
      "7f00e000-7f00d000 r-xp 00000000 00:00 0 /limit/below/start\n"
      "ffffffffff600000-ffffffffff601000 --xp 00000000 00:00 0 [vsyscall]";
  auto got = ParseMaps(maps);
  ASSERT_EQ(got.size(), 4u);
  EXPECT_EQ(got[0].start, 0x55d0d000u);
  EXPECT_EQ(got[0].limit, 0x55d0f000u);
  EXPECT_EQ(got[0].offset, 0x1000u);
  EXPECT_EQ(got[0].file, "/usr/bin/agent");
  // Everything after the inode, spaces and " (deleted)" included, is the file name.
  EXPECT_EQ(got[1].file, "/opt/my libs/libx.so (deleted)");
  // An anonymous mapping has no path and gets an empty name.
  EXPECT_EQ(got[2].file, "");
  EXPECT_EQ(got[3].file, "[vsyscall]");
  // Full 64-bit addresses must parse without truncation.
  EXPECT_EQ(got[3].limit, 0xffffffffff601000u);
}

TEST(EncodeProfile, DecodesToWhatWasPutIn) {
  ProfileData p;
  p.sample_types = {{"samples", "count"}, {"cpu", "nanoseconds"}};
  p.period_type = {"cpu", "nanoseconds"};
  p.period = 10'000'000;
  p.time_nanos = 1'700'000'000'123'456'789;
  p.duration_nanos = 30'000'000'000;
  p.default_sample_type = "cpu";
  p.comments = {"a comment"};
  // 0x1010 is shared by both samples; 0x9000 lies outside every mapping.
  p.samples.push_back(Sample{{0x1010, 0x2020}, {3, 30}, {Label{"thread", "main", 0, ""}, Label{"tid", "", 42, ""}}});
  // Negative and zero values have to survive the encoding unchanged.
  p.samples.push_back(Sample{{0x1010, 0x9000}, {-1, 0}, {}});
  // The third mapping holds no sampled address, so it must not be written.
  std::vector<Mapping> maps = {{0x1000, 0x2000, 0, "/bin/a"}, {0x2000, 0x3000, 0x1000, "/lib/b.so"},
                               {0x5000, 0x6000, 0, "/unused"}};
  int calls = 0;
  // Returns one frame list per address, in order. 0x1010 gets two frames for an inlined call, and
  // 0x9000 gets an empty list.
  Symbolizer sym = [&calls](const std::vector<uintptr_t>& addrs) {
    ++calls;
    std::vector<std::vector<kit::Frame>> out;
    for (uintptr_t a : addrs) {
      if (a == 0x1010) {
        out.push_back({{a, "inner", "x.cc", 7}, {a, "outer", "x.cc", 20}});  // inlined
      } else if (a == 0x2020) {
        out.push_back({{a, "caller", "y.cc", 3}});
      } else {
        out.emplace_back();
      }
    }
    return out;
  };
  std::string gz = Encode(p, maps, sym);
  EXPECT_EQ(calls, 1) << "all addresses of a profile are symbolised in one batch";
  testing::DProfile d = testing::Decode(gz);

  EXPECT_EQ(d.sample_types, (std::vector<std::pair<std::string, std::string>>{{"samples", "count"},
                                                                             {"cpu", "nanoseconds"}}));
  EXPECT_EQ(d.period_type, (std::pair<std::string, std::string>{"cpu", "nanoseconds"}));
  EXPECT_EQ(d.period, 10'000'000);
  EXPECT_EQ(d.time_nanos, 1'700'000'000'123'456'789);
  EXPECT_EQ(d.duration_nanos, 30'000'000'000);
  EXPECT_EQ(d.default_sample_type, "cpu");
  EXPECT_EQ(d.comments, std::vector<std::string>{"a comment"});

  ASSERT_EQ(d.samples.size(), 2u);
  EXPECT_EQ(d.samples[0].values, (std::vector<int64_t>{3, 30}));
  EXPECT_EQ(d.samples[1].values, (std::vector<int64_t>{-1, 0}));
  // Both samples start at 0x1010, so sharing a location id shows that addresses are deduplicated.
  EXPECT_EQ(d.samples[0].locations[0], d.samples[1].locations[0]) << "one location per address";
  // Three distinct addresses: 0x1010, 0x2020 and 0x9000.
  EXPECT_EQ(d.locations.size(), 3u);
  // The inlined frames of 0x1010 come innermost first, followed by the frame of the next address.
  EXPECT_EQ(d.Stack(d.samples[0]), (std::vector<std::string>{"inner", "outer", "caller"}));
  ASSERT_EQ(d.samples[0].labels.size(), 2u);
  EXPECT_EQ(d.samples[0].labels[0].key, "thread");
  EXPECT_EQ(d.samples[0].labels[0].str, "main");
  EXPECT_EQ(d.samples[0].labels[1].num, 42);

  // Only mappings that hold a location are written, each location tied to its own.
  ASSERT_EQ(d.mappings.size(), 2u);
  for (const auto& [id, loc] : d.locations) {
    // 0x9000 falls outside every mapping, so its location carries mapping 0.
    if (loc.address == 0x9000) {
      EXPECT_EQ(loc.mapping, 0u);
      continue;
    }
    const testing::DMapping& m = d.mappings.at(loc.mapping);
    EXPECT_LE(m.start, loc.address);
    EXPECT_LT(loc.address, m.limit);
    EXPECT_EQ(m.file, loc.address == 0x1010 ? "/bin/a" : "/lib/b.so");
  }
}

// With no samples no address falls in any mapping, so none of the process's real maps are written,
// while the sample types still are.
TEST(EncodeProfile, EmptyProfileIsWellFormed) {
  ProfileData p;
  p.sample_types = {{"contentions", "count"}, {"delay", "nanoseconds"}};
  p.period_type = {"contentions", "count"};
  p.period = 1;
  // Uses this process's real maps and the default symbolizer, showing that the defaults also
  // produce a decodable empty profile.
  testing::DProfile d = testing::Decode(Encode(p, ReadSelfMaps(), DefaultSymbolizer()));
  EXPECT_EQ(d.sample_types.size(), 2u);
  EXPECT_TRUE(d.samples.empty());
  EXPECT_TRUE(d.mappings.empty());
}

}  // namespace
}  // namespace qz::prof
