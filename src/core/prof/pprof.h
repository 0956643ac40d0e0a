// The pprof profile format: a gzip-compressed protocol buffer of `perftools.profiles.Profile`,
// built from plain stacks of code addresses. The encoder is our own (varints and
// length-delimited fields); the executable mappings come from /proc/self/maps, so that
// `pprof` can symbolise the addresses offline against the same binaries, and the function
// names and lines are filled in here through the kit's symboliser where it knows them.
//
// Pure functions apart from the default symboliser and ReadSelfMaps; safe from any thread.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "kit/stack.h"

namespace qz::prof {

struct ValueType {
  std::string type;
  std::string unit;
};

// A sample label: a text (str) or a number (num, with an optional unit).
struct Label {
  std::string key;
  std::string str;
  int64_t num = 0;
  std::string num_unit;
};

struct Sample {
  // Code addresses, innermost first. Each already points into the instruction it stands for
  // (the interrupted instruction, or the call instruction of a caller), so they symbolise
  // as they are.
  std::vector<uintptr_t> addrs;
  std::vector<int64_t> values;  // one per sample type
  std::vector<Label> labels;
};

struct Mapping {
  uint64_t start = 0;
  uint64_t limit = 0;
  uint64_t offset = 0;
  std::string file;
};

struct ProfileData {
  std::vector<ValueType> sample_types;
  std::vector<Sample> samples;
  ValueType period_type;
  int64_t period = 0;
  int64_t time_nanos = 0;      // wall-clock start, Unix nanoseconds
  int64_t duration_nanos = 0;
  std::vector<std::string> comments;
  std::string default_sample_type;  // empty: the last one
};

// The executable mappings of a /proc/<pid>/maps text, in order; lines that do not parse and
// mappings without execute permission are left out. An anonymous mapping keeps an empty file.
std::vector<Mapping> ParseMaps(std::string_view maps_text);
// ParseMaps of /proc/self/maps (empty when it cannot be read).
std::vector<Mapping> ReadSelfMaps();

// What code addresses symbolise to, all of a profile's in one call: per address, in the
// order given, its frames innermost first (inlined calls give several), or none when unknown.
using Symbolizer = std::function<std::vector<std::vector<kit::Frame>>(const std::vector<uintptr_t>& addrs)>;
// The kit's symboliser.
Symbolizer DefaultSymbolizer();

// The protocol-buffer bytes of the profile (not compressed). Every distinct address becomes
// one location, tied to the mapping that holds it.
std::string EncodeProto(const ProfileData& p, const std::vector<Mapping>& maps, const Symbolizer& sym);

// gzip (RFC 1952) of the bytes.
std::string Gzip(std::string_view bytes);

// What is posted: Gzip(EncodeProto(...)).
std::string Encode(const ProfileData& p, const std::vector<Mapping>& maps, const Symbolizer& sym);

}  // namespace qz::prof
