/*
 * Checks the rules that pick which discovered devices a carried firmware package applies to and
 * which of those need flashing: model pattern matching, alias lookup, filtering into a destination
 * array, build comparison, and the per-product address and switch policies. The helpers read
 * product and build from the first entry of the global packageTable, so the expectations follow
 * whatever image the package was built from. The switch test changes the global commandLineOptions
 * and puts it back when it is done.
 */
#include "package/eligibility.h"

#include <gtest/gtest.h>

#include <cstring>

#include "package/command_line_options.h"
#include "package/package.h"

namespace {

using service::DeviceRecord;

// The product the built package is for, and its build.
int CarriedProduct() { return packageTable.packages[0].productId; }
int CarriedBuild() { return packageTable.packages[0].build; }

// A product id that no package has.
int ProductWithoutPackage() {
  // Ids 1 to 254 are tried, skipping every packaged id and also 25; 0 comes back only if all of
  // them are excluded.
  for (int id = 1; id < 255; ++id)
    if (!HasPackage(id) && id != 25) return id;
  return 0;
}

DeviceRecord Device(uint8_t address, uint32_t product, const char* model, uint32_t build) {
  // Value-initialised, so any field not set below, aliasMatched among them, starts at zero;
  // release stays fixed at 2 so that the tests vary only the build and the product.
  DeviceRecord r{};
  std::strcpy(r.portName, "/dev/ttyUSB0");
  r.address = address;
  r.hardwareId = product;
  r.release = 2;
  r.build = build;
  // strcpy needs the model text and its terminator to fit in modelNumber.
  std::strcpy(r.modelNumber, model);
  std::strcpy(r.deviceName, "Boiler 1");
  return r;
}

TEST(MatchModelPattern, PositionByPositionUpToTheShorterText) {
  struct Case {
    const char* pattern;
    const char* model;
    bool match;
  } cases[] = {
      {"DKV************", "DKV123456789012", true},
      {"DKV************", "DKW123456789012", false},
      {"DKV************", "dkv123456789012", false},  // letter case counts
      {"DKV************", "DK", true},                 // shorter model: only its characters
      {"DKV************", "", true},                   // empty model fits every pattern
      {"DKV************", "DKV1234567890123456", true},  // beyond the pattern: not looked at
      {"DXV", "DQV", true},                             // "X" takes any character, as "*" does
      {"DXV", "DQW", false},
      {"TQ*****-6******", "TQ12345-6123456", true},
      {"TQ*****-6******", "TQ12345-7123456", false},
      {"", "anything", true},
  };
  // A '*' or 'X' in the pattern accepts any character, and comparison stops at the end of the
  // shorter text, so an empty pattern or an empty model always matches.
  for (const Case& c : cases)
    EXPECT_EQ(MatchModelPattern(c.pattern, c.model), c.match) << c.pattern << " / " << c.model;
}

TEST(Alias, FoundOnlyThroughAFamilyPatternThatHasAnEntry) {
  EXPECT_EQ(LookupAlias("TQ*****-6******"), 32u);
  // One character short of the entry's pattern finds nothing: the lookup compares the whole text,
  // not a prefix.
  EXPECT_EQ(LookupAlias("TQ*****-6*****"), kNoAlias);  // exact text only
  EXPECT_EQ(LookupAlias("DKV************"), kNoAlias);
  // The carried family patterns have no alias entry: no model number has one.
  EXPECT_EQ(AliasProductId("DKV123456789012"), kNoAlias);
  EXPECT_EQ(AliasProductId("TQ12345-6123456"), kNoAlias);
  EXPECT_EQ(AliasProductId(""), kNoAlias);
}

TEST(FilterEligible, KeepsPackagedProductsInOrderAndDropsTheRest) {
  const int other = ProductWithoutPackage();
  DeviceRecord source[] = {
      Device(4, CarriedProduct(), "anything at all", 10),
      Device(5, other, "DKV123456789012", 10),  // family fits, but no alias entry
      Device(6, other, "TQ12345-6123456", 10),  // fits only the alias entry's own pattern
      Device(7, CarriedProduct(), "", 99),
  };
  DeviceRecord destination[4];
  // Filling with 0xA5 lets memcmp show any record that was copied only in part.
  std::memset(destination, 0xA5, sizeof destination);
  // Only the two records with the carried product pass; 5 and 6 have a product without a package
  // and no alias to rescue them.
  ASSERT_EQ(FilterEligible(source, 4, destination), 2);
  EXPECT_EQ(std::memcmp(&destination[0], &source[0], sizeof(DeviceRecord)), 0);
  EXPECT_EQ(std::memcmp(&destination[1], &source[3], sizeof(DeviceRecord)), 0);
  EXPECT_EQ(destination[0].aliasMatched, 0);
  // A count of zero copies nothing and returns 0.
  EXPECT_EQ(FilterEligible(source, 0, destination), 0);
}

TEST(NeedsUpgrade, ComparesTheBuildAlone) {
  const int product = CarriedProduct();
  const int build = CarriedBuild();
  DeviceRecord older = Device(4, product, "", build - 1);
  DeviceRecord same = Device(4, product, "", build);
  DeviceRecord newer = Device(4, product, "", build + 1);
  EXPECT_TRUE(NeedsUpgrade(older));
  EXPECT_FALSE(NeedsUpgrade(same));
  EXPECT_FALSE(NeedsUpgrade(newer));
  // Release and prototype take no part.
  DeviceRecord laterRelease = Device(4, product, "", build - 1);
  laterRelease.release = 9;
  EXPECT_TRUE(NeedsUpgrade(laterRelease));
  // No package: build 0, which nothing is below (but a build that reads as
  // negative when compared signed).
  EXPECT_FALSE(NeedsUpgrade(Device(4, ProductWithoutPackage(), "", 0)));
  // A build of 0xFFFFFFFF must still count as older than the package's build.
  EXPECT_TRUE(NeedsUpgrade(Device(4, product, "", 0xFFFFFFFFu)));
}

TEST(FilterNeedingUpgrade, KeepsThoseBelowThePackageInOrder) {
  const int product = CarriedProduct();
  const int build = CarriedBuild();
  DeviceRecord source[] = {
      Device(4, product, "", build - 3),
      Device(5, product, "", build),
      Device(6, product, "", build - 2),
  };
  DeviceRecord destination[3];
  // Builds build-3 and build-2 are below the package and build itself is not, so addresses 4 and 6
  // come out in their source order.
  ASSERT_EQ(FilterNeedingUpgrade(source, 3, destination), 2);
  EXPECT_EQ(destination[0].address, 4);
  EXPECT_EQ(destination[1].address, 6);
}

TEST(Policies, AddressesPerProduct) {
  // Every product, even 0 and 255, searches addresses 16 to 31; only product 25 boots at 32
  // instead of 16.
  for (int product : {0, 17, 20, 24, 25, 26, 31, 255}) {
    EXPECT_EQ(SearchRangeLow(product), 16) << product;
    EXPECT_EQ(SearchRangeHigh(product), 31) << product;
    EXPECT_EQ(BootAddress(product), product == 25 ? 32 : 16) << product;
  }
}

TEST(Policies, SwitchesFollowTheCommandLine) {
  // The options are global, so a copy is taken here and written back at the end for the tests that
  // run after this one.
  const CommandLineOptions saved = commandLineOptions;
  struct Case {
    int value;
    int enabled;
  } cases[] = {{YES, 1}, {NO, 0}, {UNSET, 1}};
  for (const Case& c : cases) {
    commandLineOptions.postFlashWrite = c.value;
    // Holding the other switch at UNSET shows that each policy reads only its own option.
    commandLineOptions.settingsBackup = UNSET;
    EXPECT_EQ(PostFlashEnabled(20), c.enabled) << c.value;
    EXPECT_EQ(BackupEnabled(20), 1);
    commandLineOptions.postFlashWrite = UNSET;
    commandLineOptions.settingsBackup = c.value;
    EXPECT_EQ(BackupEnabled(20), c.enabled) << c.value;
    EXPECT_EQ(PostFlashEnabled(20), 1);
  }
  commandLineOptions = saved;
}

}  // namespace
