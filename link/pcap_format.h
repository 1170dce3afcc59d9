// The pcap capture file format, as the link's capture and bussim write it:
// a file header naming the link type, then one record per frame. Encoders
// only: each writer keeps its own file and decides when to write.
//
// Results: the encoders write a fixed number of octets and return nothing.
// Thread safety: pure functions, any thread.
#pragma once
#include <cstddef>
#include <cstdint>

namespace pcap {

// Link type 165: BACnet MS/TP, each record one frame from its preamble 55 FF
// to its last CRC octet.
constexpr uint32_t kLinkTypeMstp = 165;
constexpr size_t kFileHeaderSize = 24;
constexpr size_t kRecordHeaderSize = 16;
// Longest record any reader must take, well above an MS/TP frame.
constexpr uint32_t kSnapLength = 65535;

// The file header: magic A1B2C3D4 for microsecond timestamps, version 2.4,
// the link type. In host order, as the magic tells a reader.
void EncodeFileHeader(uint32_t linkType, uint8_t out[kFileHeaderSize]);
// The header of a record of `count` octets captured whole, taken at `wallNs`
// nanoseconds since 1970 (UTC), kept to the microsecond.
void EncodeRecordHeader(int64_t wallNs, uint32_t count, uint8_t out[kRecordHeaderSize]);

}  // namespace pcap
