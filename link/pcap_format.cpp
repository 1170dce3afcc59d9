#include "link/pcap_format.h"

#include <cstring>

namespace pcap {
namespace {

void Put32(uint8_t* at, uint32_t v) { std::memcpy(at, &v, 4); }
void Put16(uint8_t* at, uint16_t v) { std::memcpy(at, &v, 2); }

}  // namespace

void EncodeFileHeader(uint32_t linkType, uint8_t out[kFileHeaderSize]) {
  Put32(out, 0xA1B2C3D4);
  Put16(out + 4, 2);
  Put16(out + 6, 4);
  Put32(out + 8, 0);   // UTC offset
  Put32(out + 12, 0);  // accuracy
  Put32(out + 16, kSnapLength);
  Put32(out + 20, linkType);
}

void EncodeRecordHeader(int64_t wallNs, uint32_t count, uint8_t out[kRecordHeaderSize]) {
  if (wallNs < 0) wallNs = 0;
  Put32(out, static_cast<uint32_t>(wallNs / 1000000000LL));
  Put32(out + 4, static_cast<uint32_t>((wallNs % 1000000000LL) / 1000));
  Put32(out + 8, count);   // captured
  Put32(out + 12, count);  // on the wire
}

}  // namespace pcap
