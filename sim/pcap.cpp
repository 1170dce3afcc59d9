#include "sim/pcap.h"

namespace sim {

bool PcapOpen(Pcap* p, const char* path) {
  p->file = std::fopen(path, "wb");
  if (!p->file) return false;
  uint8_t header[pcap::kFileHeaderSize];
  pcap::EncodeFileHeader(kLinkTypeMstp, header);
  std::fwrite(header, 1, sizeof header, p->file);
  std::fflush(p->file);
  return true;
}

void PcapFrame(Pcap* p, int64_t wallNs, const uint8_t* octets, uint16_t count) {
  if (!p->file) return;
  uint8_t header[pcap::kRecordHeaderSize];
  pcap::EncodeRecordHeader(wallNs, count, header);
  std::fwrite(header, 1, sizeof header, p->file);
  std::fwrite(octets, 1, count, p->file);
  std::fflush(p->file);  // a capture read while the bus runs is whole up to its last frame
  ++p->frames;
}

void PcapClose(Pcap* p) {
  if (p->file) std::fclose(p->file);
  p->file = nullptr;
}

}  // namespace sim
