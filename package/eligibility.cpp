/*
 * Decides which discovered device records may take the carried firmware and which need it, and
 * answers small per-product policy questions. FilterEligible keeps records with a package for
 * their hardwareId and otherwise tries AliasProductId, which matches the model number against the
 * family patterns and looks the matching pattern up in the alias table; FilterNeedingUpgrade then
 * keeps those whose package build is newer. The policy calls read only constants and the
 * command-line options.
 */
#include "package/eligibility.h"

#include "package/command_line_options.h"
#include "package/package.h"

const char* const familyPatterns[kFamilyPatternCount] = {
    "DKV************",
    "DKW************",
    "DKY************",
};

// No family pattern has an entry here, so with these tables a device is
// eligible only through its own product id.
const AliasEntry aliasTable[kAliasCount] = {
    {"TQ*****-6******", 32},
};

// Comparison stops at the end of the shorter text: "DKV***" against "DKW1" fails at the third
// character, against "DK" it fits.
bool MatchModelPattern(const char* pattern, const char* modelNumber) {
  for (; *pattern != '\0' && *modelNumber != '\0'; ++pattern, ++modelNumber) {
    if (*pattern != '*' && *pattern != 'X' && *pattern != *modelNumber) return false;
  }
  return true;
}

uint32_t LookupAlias(const char* familyPattern) {
  for (const AliasEntry& entry : aliasTable) {
    const char* a = entry.pattern;
    const char* b = familyPattern;
    while (*a != '\0' && *a == *b) ++a, ++b;
    // True only when both texts ended together, so a prefix of an entry's pattern does not match.
    if (*a == *b) return entry.productId;
  }
  return kNoAlias;
}

uint32_t AliasProductId(const char* modelNumber) {
  for (const char* pattern : familyPatterns)
    if (MatchModelPattern(pattern, modelNumber)) return LookupAlias(pattern);
  return kNoAlias;
}

int FilterEligible(const service::DeviceRecord* source, int count,
                   service::DeviceRecord* destination) {
  int copied = 0;
  for (int i = 0; i < count; ++i) {
    const service::DeviceRecord& record = source[i];
    // A record with its own package is copied untouched, without looking for an alias.
    if (HasPackage(static_cast<int>(record.hardwareId)) == 1) {
      destination[copied++] = record;
      continue;
    }
    uint32_t alias = AliasProductId(record.modelNumber);
    if (alias == kNoAlias) continue;
    service::DeviceRecord& copy = destination[copied++];
    copy = record;
    copy.aliasMatched = 1;
    copy.hardwareId = alias;
  }
  return copied;
}

bool NeedsUpgrade(const service::DeviceRecord& record) {
  // Package build 5 against record build 4 gives true; equal builds give false.
  return PackageBuild(static_cast<int>(record.hardwareId)) > static_cast<int32_t>(record.build);
}

int FilterNeedingUpgrade(const service::DeviceRecord* source, int count,
                         service::DeviceRecord* destination) {
  int copied = 0;
  for (int i = 0; i < count; ++i)
    if (NeedsUpgrade(source[i])) destination[copied++] = source[i];
  return copied;
}

uint8_t SearchRangeLow(int) { return kSearchRangeLow; }

uint8_t SearchRangeHigh(int) { return kSearchRangeHigh; }

uint8_t BootAddress(int productId) {
  return productId == kProductWithHighBootAddress ? kBootAddressProduct25 : kBootAddress;
}

// Both YES and UNSET leave the step enabled; only NO turns it off.
int PostFlashEnabled(int) { return commandLineOptions.postFlashWrite == NO ? 0 : 1; }

int BackupEnabled(int) { return commandLineOptions.settingsBackup == NO ? 0 : 1; }
