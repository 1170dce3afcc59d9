// Which discovered devices the carried firmware may go to and which of them
// need it, and the small per-product policies that the screens and workers
// ask for bus addresses and for the steps the command line can switch off.
//
// Results: the filters return how many records they copied; the alias lookups
// return a product id or kNoAlias. Every call only reads constant tables and
// the command-line options (written once at start-up), so any thread may call
// any of them at any time.
#pragma once
#include <cstdint>

#include "service/device_record.h"

// AliasProductId and LookupAlias: no alias product id.
constexpr uint32_t kNoAlias = 255;

// The model family patterns, in the order they are tried.
constexpr int kFamilyPatternCount = 3;
extern const char* const familyPatterns[kFamilyPatternCount];

struct AliasEntry {
  const char* pattern;  // compared exactly with a family pattern's text
  uint32_t productId;   // the product id a matching device is taken for
};
constexpr int kAliasCount = 1;
extern const AliasEntry aliasTable[kAliasCount];

// True when every position up to the end of the shorter text fits: "*" and
// "X" in the pattern take any character, anything else only itself (letter
// case counts). So an empty model number fits every pattern.
bool MatchModelPattern(const char* pattern, const char* modelNumber);

// The alias product id of the first family pattern that fits the model
// number (whatever the alias table says for that pattern), or kNoAlias.
uint32_t AliasProductId(const char* modelNumber);

// The product id of the alias entry whose pattern is exactly this text, or
// kNoAlias.
uint32_t LookupAlias(const char* familyPattern);

// Copies, in order, the records the carried firmware may go to: those whose
// hardwareId has a package unchanged, those whose model number has an alias
// with aliasMatched := 1 and hardwareId := the alias. `destination` has room
// for `count` records. Returns the number copied.
int FilterEligible(const service::DeviceRecord* source, int count,
                   service::DeviceRecord* destination);

// True when the package for the record's hardwareId has a greater build than
// the record (signed comparison; a product without package has build 0).
bool NeedsUpgrade(const service::DeviceRecord& record);

// Copies, in order, the records for which NeedsUpgrade is true; `destination`
// has room for `count` records. Returns the number copied.
int FilterNeedingUpgrade(const service::DeviceRecord* source, int count,
                         service::DeviceRecord* destination);

// Product policies.
constexpr uint8_t kSearchRangeLow = 16;
constexpr uint8_t kSearchRangeHigh = 31;
constexpr uint8_t kBootAddress = 16;
constexpr uint8_t kBootAddressProduct25 = 32;
constexpr int kProductWithHighBootAddress = 25;

// First and last bus address of the range in which a moved device, or one
// that answers from its boot loader, is searched for and in which a free
// address is looked for.
uint8_t SearchRangeLow(int productId);
uint8_t SearchRangeHigh(int productId);
// The address a device takes while its boot loader runs: 32 for product 25,
// else 16.
uint8_t BootAddress(int productId);
// 1 unless "-fNO": whether the final write after an upgrade is made.
int PostFlashEnabled(int productId);
// 1 unless "-bNO": whether settings are backed up before and restored after
// an upgrade.
int BackupEnabled(int productId);
