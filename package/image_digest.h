// The SHA-256 of a firmware package's image: its chunks' bytes in order, as
// the device's flash receives them, so that a site can tell which image a
// run carried (the same as `objcopy -I ihex -O binary IMAGE.hex x.bin;
// sha256sum x.bin` for an image without gaps).
//
// Results: the digest as 64 lower-case hex digits and a NUL.
// Threads: any.
#pragma once
#include <cstddef>
#include <cstdint>

#include "package/package.h"

constexpr size_t kImageDigestSize = 65;

// SHA-256 of `size` bytes, as hex.
void Sha256Hex(const uint8_t* data, size_t size, char (&out)[kImageDigestSize]);
// SHA-256 of the package's image, as hex.
void ImageDigest(const FirmwarePackage& package, char (&out)[kImageDigestSize]);
