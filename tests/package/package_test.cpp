/*
 * Tests the carried firmware package table and its lookups, the layout of its chunks, and the
 * SHA-256 hex digest. Tests inside FLASHLOADER_SAMPLE_PACKAGE check exact figures for the sample
 * image: chunk count, addresses, bytes, description text and digest, and that the digest matches
 * the loaded image file. The remaining tests work for any configured image or build their own
 * small tables, which they pass to FindPackageIn and CollectDescriptions.
 */
#include "package/package.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include "package/image_digest.h"
#include "tools/image_file.h"

namespace {

#if FLASHLOADER_SAMPLE_PACKAGE
// The package built from the committed sample image with the default
// release data.
TEST(CarriedPackage, Product20) {
  EXPECT_EQ(HasPackage(20), 1);
  const FirmwarePackage* package = FindPackage(20);
  ASSERT_NE(package, nullptr);
  EXPECT_EQ(package->release, 2);
  EXPECT_EQ(package->prototype, 0);
  EXPECT_EQ(PackageBuild(20), 13);
  // 1769 full chunks of 128 bytes plus a last one of 112 give 226544 bytes.
  EXPECT_EQ(PackageChunkCount(20), 1770);

  const FirmwareChunk* first = PackageChunk(20, 0);
  ASSERT_NE(first, nullptr);
  EXPECT_EQ(first->targetAddress, 0x2000u);
  EXPECT_EQ(first->length, 128u);
  const FirmwareChunk* last = PackageChunk(20, 1769);
  ASSERT_NE(last, nullptr);
  // 0x2000 + 1769 * 128 = 0x39480, which places the last chunk straight after the full ones.
  EXPECT_EQ(last->targetAddress, 0x39480u);
  EXPECT_EQ(last->length, 112u);
  // An index equal to the count is past the end and gives null.
  EXPECT_EQ(PackageChunk(20, 1770), nullptr);

  EXPECT_STREQ(PackageDescription(20), "Upgrades:  QR-FLEX TC Station to revision 2.00.13\r\n\r\n");
  // Product 0 gives the text for all packages, which has one more CRLF at its end than the text
  // for product 20 alone.
  EXPECT_STREQ(PackageDescription(0),
               "Upgrades:  QR-FLEX TC Station to revision 2.00.13\r\n\r\n\r\n");
}

// The chunks carry the sample's bytes, by its formula, in order.
TEST(CarriedPackage, ChunksHoldTheSampleImage) {
  uint32_t address = 0x2000;
  size_t total = 0;
  for (uint16_t i = 0; i < PackageChunkCount(20); ++i) {
    const FirmwareChunk* chunk = PackageChunk(20, i);
    ASSERT_EQ(chunk->targetAddress, address) << i;
    for (uint32_t k = 0; k < chunk->length; ++k) {
      uint32_t a = chunk->targetAddress + k;
      // Each expected byte is the top eight bits of the 32-bit product of its address and the
      // constant, so a chunk at a wrong offset fails on its first byte.
      ASSERT_EQ(chunk->data[k], static_cast<uint8_t>((a * 0x9E3779B1u) >> 24)) << std::hex << a;
    }
    address += chunk->length;
    total += chunk->length;
  }
  EXPECT_EQ(total, 226544u);
  // 0x39480 + 112 = 0x394F0, the end of the last chunk.
  EXPECT_EQ(address, 0x394F0u);
}

// The image's SHA-256, as a site computes it from the image file:
// `objcopy -I ihex -O binary sample.hex x.bin; sha256sum x.bin`.
TEST(CarriedPackage, DigestIsTheImageFilesBytes) {
  char digest[kImageDigestSize];
  // The digest comes from the package's chunks; it matches the file's digest only if the chunks
  // join up to exactly the image's bytes.
  ImageDigest(*FindPackage(20), digest);
  EXPECT_STREQ(digest, "6680a60f297e1e92fadebaeb204400081c5627343153625c83526e97b9a38f7c");
  ImageFile image;
  std::string error;
  ASSERT_TRUE(LoadImageFile(FLASHLOADER_SOURCE_DIR "/package/firmware/sample.hex", 0, &image, &error))
      << error;
  char loaded[kImageDigestSize];
  Sha256Hex(image.bytes.data(), image.bytes.size(), loaded);
  EXPECT_STREQ(loaded, digest);
}

TEST(SampleImage, LoadsAsOneRun) {
  std::string path = FLASHLOADER_SOURCE_DIR "/package/firmware/sample.hex";
  ImageFile image;
  std::string error;
  ASSERT_TRUE(LoadImageFile(path.c_str(), 0, &image, &error)) << error;
  // The image starts at 0x2000, the address of the first chunk.
  EXPECT_EQ(image.baseAddress, 0x2000u);
  EXPECT_EQ(image.bytes.size(), 226544u);
}
#endif

// The digest against the standard's examples: empty, one block, the
// padding spilling into a second block, many blocks.
TEST(ImageDigest, StandardExamples) {
  const std::string million(1000000, 'a');
  const struct {
    std::string text;
    const char* digest;
  } cases[] = {
      {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
      {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
      {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
       "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
      {million, "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
  };
  for (const auto& c : cases) {
    char digest[kImageDigestSize];
    Sha256Hex(reinterpret_cast<const uint8_t*>(c.text.data()), c.text.size(), digest);
    EXPECT_STREQ(digest, c.digest) << c.text.size() << " bytes";
  }
}

// Whatever image is configured, the carried table keeps the invariants.
TEST(CarriedPackage, Invariants) {
  // Each entry must be the one FindPackage returns for its own id, so an id repeated in the
  // carried table would fail here.
  ASSERT_GE(packageTable.packageCount, 1);
  for (int p = 0; p < packageTable.packageCount; ++p) {
    const FirmwarePackage& package = packageTable.packages[p];
    EXPECT_EQ(FindPackage(package.productId), &package);
    ASSERT_GT(package.chunkCount, 0);
    for (uint16_t i = 0; i < package.chunkCount; ++i) {
      const FirmwareChunk& chunk = package.chunks[i];
      // Every chunk but the last holds exactly kChunkSize bytes and ends where the next one
      // begins; the last holds 1 to kChunkSize bytes.
      if (i + 1 < package.chunkCount) {
        ASSERT_EQ(chunk.length, kChunkSize);
        ASSERT_EQ(package.chunks[i + 1].targetAddress, chunk.targetAddress + chunk.length);
      } else {
        ASSERT_GE(chunk.length, 1u);
        ASSERT_LE(chunk.length, kChunkSize);
      }
    }
  }
  // Ids 0 and 255 have no package, so the lookups give 0 or null rather than failing.
  EXPECT_EQ(HasPackage(0), 0);
  EXPECT_EQ(FindPackage(0), nullptr);
  EXPECT_EQ(PackageBuild(255), 0);
  EXPECT_EQ(PackageChunkCount(255), 0);
  EXPECT_EQ(PackageChunk(255, 0), nullptr);
}

// A table of several packages: the first of equal ids wins a lookup, and the
// all-packages text goes by ascending product id, not table order.
TEST(PackageLookups, SeveralPackages) {
  static const FirmwareChunk chunk = {0x2000, 1, reinterpret_cast<const uint8_t*>("x")};
  static const FirmwarePackage packages[] = {
      {30, 1, 0, 5, "thirty", 1, &chunk},
      {7, 1, 0, 6, "seven", 1, &chunk},
      {30, 1, 0, 9, "thirty again", 1, &chunk},
  };
  const PackageTable table = {3, packages};
  // Id 30 occurs twice; the lookup returns the first entry.
  EXPECT_EQ(FindPackageIn(table, 30), &packages[0]);
  EXPECT_EQ(FindPackageIn(table, 7), &packages[1]);
  EXPECT_EQ(FindPackageIn(table, 8), nullptr);
  char buffer[kDescriptionBufferSize];
  // Filling with 'z' makes a missing terminator show up in the string compare.
  std::memset(buffer, 'z', sizeof buffer);
  CollectDescriptions(table, buffer, sizeof buffer);
  // Id 7 comes before 30, and the second id-30 entry adds no line of its own.
  EXPECT_STREQ(buffer, "seven\r\nthirty\r\n");
}

TEST(PackageLookups, AllPackagesTextStaysInItsBuffer) {
  // A description of exactly the largest allowed length, so that with its CRLF it fills the
  // buffer.
  static const std::string longText(kMaxDescriptionLength, 'a');
  static const FirmwareChunk chunk = {0x2000, 1, reinterpret_cast<const uint8_t*>("x")};
  static const FirmwarePackage packages[] = {
      {1, 1, 0, 1, longText.c_str(), 1, &chunk},
      {2, 1, 0, 1, "does not fit", 1, &chunk},
  };
  const PackageTable table = {2, packages};
  char buffer[kDescriptionBufferSize + 1];
  // The byte after the size that is passed in acts as a guard that must not be written.
  buffer[kDescriptionBufferSize] = '#';
  CollectDescriptions(table, buffer, kDescriptionBufferSize);
  // The long text and its CRLF make kMaxDescriptionLength + 2 characters; "does not fit" is left
  // out entirely rather than cut short.
  EXPECT_EQ(std::strlen(buffer), kMaxDescriptionLength + 2);
  EXPECT_EQ(buffer[kDescriptionBufferSize], '#');
}

}  // namespace
