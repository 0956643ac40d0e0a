// A partition of 120 s between the agent and its server: long past every retransmission the
// kernel would still make on its own, and still every collector is back soon after the heal.
//
// Slow by nature (over two minutes), so the suite runs only in the normal build.
#include "partition_fixture.h"

namespace qz::e2e {
namespace {

TEST_F(PartitionE2E, EveryCollectorIsBackWithinTwentySecondsOfATwoMinutePartition) {
  EveryFamilyIsBackSoonAfter(120s);
}

}  // namespace
}  // namespace qz::e2e
