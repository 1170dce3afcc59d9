// Frame transmission through the send gate, the token-obtained and up-call
// delegates, and the automatic resend of the last request.
#include <cstring>

#include "link/link_internal.h"

namespace tarbus {
namespace {

// Time on the wire of `octets` octets of 10 bits (8N1) at `baud`.
uint64_t WireTimeUs(uint32_t octets, uint32_t baud) {
  if (baud == 0) return 0;
  return (static_cast<uint64_t>(octets) * 10u * 1000000u + baud - 1) / baud;
}

// The input checks of the send gate. The pending input is what the reader
// has handed over and the receive machine has not had yet, then what is
// still in the driver; portLock keeps the reader from moving octets from one
// to the other while they are looked at. True when the line is free.
bool InputAllowsSending(uint8_t linkId, LinkNode& node) {
  if (node.tokenJustReceived) {
    if (node.tokenAgeTimer.load(std::memory_order_relaxed) > kTokenAgeLimit) {
      DiscardLinkInput(linkId);
      return false;
    }
    if (scanForRepeatedToken(linkId) == INPUT_FOREIGN_TRAFFIC) {
      DiscardLinkInput(linkId);
      return false;
    }
    node.tokenJustReceived = 0;
    node.tokenAgeTimer.store(0, std::memory_order_relaxed);
    DiscardLinkInput(linkId);
    return true;
  }
  uint8_t octet = 0;
  if (ReadPendingOctet(linkId, &octet) == 1) {
    DiscardLinkInput(linkId);
    return false;
  }
  return true;
}

// The send gate; true when the frame may go out.
bool GateOpen(uint8_t linkId, LinkControl& control, LinkPort&, LinkNode& node) {
  const LinkPortOps& ops = PortOps();
  ops.lockPort(linkId);
  const bool inputAllows = InputAllowsSending(linkId, node);
  ops.unlockPort(linkId);
  if (!inputAllows) return false;
  if (control.jamActive.load(std::memory_order_acquire)) return false;
  if (node.answeringRequest && node.answerTimer.load(std::memory_order_relaxed) > kAnswerLimit)
    return false;
  // The gap after the last octet on the line, whatever the clock's grain.
  const uint64_t gapEnd = node.SilenceTimer.momentOf(kSendGap);
  const uint64_t now = LinkNowUs();
  if (gapEnd > now) ops.sleepUs(gapEnd - now);
  return true;
}

}  // namespace

uint8_t transmitFrame(uint8_t linkId, uint8_t frameType, uint16_t length, const uint8_t* data,
                      uint8_t destination) {
  const LinkPortOps& ops = PortOps();
  ops.discardOutput(linkId);
  LinkControl* control = FindControl(linkId);
  LinkPort* port = FindPort(linkId);
  LinkNode* node = FindNode(linkId);
  if (control == nullptr || port == nullptr || node == nullptr) return 1;
  // The saved request and the receive buffer hold kMaxDataLength octets.
  if (length > kMaxDataLength || (length > 0 && data == nullptr)) return 1;

  if (frameType == mstp::FRAME_BACNET_DATA_EXPECTING_REPLY) {
    node->savedDestination = destination;
    node->savedLength = length;
    node->savedFrameType = frameType;
    if (length > 0 && data != node->savedData) std::memmove(node->savedData, data, length);
  }

  if (control->masterServicesDisabled.load(std::memory_order_relaxed) == 0 &&
      !GateOpen(linkId, *control, *port, *node))
    return 1;

  if (frameType == mstp::FRAME_BACNET_DATA_EXPECTING_REPLY) node->lastFrameNoReply = 0;
  if (frameType == mstp::FRAME_BACNET_DATA_NOT_EXPECTING_REPLY) node->lastFrameNoReply = 1;

  mstp::EncodedFrame frame;
  uint8_t armed = control->checksumErrorArmed.load(std::memory_order_relaxed);
  const uint8_t wasArmed = armed;
  const bool framingDisabled = control->framingDisabled.load(std::memory_order_relaxed) != 0;
  mstp::EncodeFrame(frameType, destination, node->TS, data, length, framingDisabled, &armed,
                    &frame);
  if (wasArmed && !armed) control->checksumErrorArmed.store(0, std::memory_order_relaxed);

  ops.lockPort(linkId);
  const uint64_t firstOctetUs = LinkNowUs();
  for (uint16_t i = 0; i < frame.count; ++i) {
    ops.writeOctet(linkId, frame.octets[i]);
    node->SilenceTimer.store(0, std::memory_order_relaxed);
  }
  if (frame.count > 0) {
    // The silence after a frame of our own starts when its last octet has
    // left the line, not when it was handed to the driver. A UART's driver
    // drains when its shift register is empty; a USB adapter or a pty may
    // say so while the octets are still on their way, but they cannot be
    // out before their bits at the line's speed: the later of the two.
    ops.drainOutput(linkId);
    const uint64_t drainedUs = LinkNowUs();
    const uint64_t onWireUs =
        firstOctetUs + WireTimeUs(frame.count, port->baudRate.load(std::memory_order_relaxed));
    node->SilenceTimer.startAt(drainedUs > onWireUs ? drainedUs : onWireUs);
  }
  node->lastFrameOctets = frame.lastFrameOctets;
  ops.unlockPort(linkId);
  // As it went out, an armed bad data CRC too; bare data without framing is
  // no MS/TP frame and stays out of the capture.
  if (!framingDisabled) CaptureFrame(node->capture, firstOctetUs, frame.octets, frame.count);
  return 0;
}

RepeatedTokenScan scanForRepeatedToken(uint8_t linkId) {
  LinkNode* node = FindNode(linkId);
  if (node == nullptr) return INPUT_QUIET;
  const uint8_t expected[7] = {0x55, 0xFF, mstp::FRAME_TOKEN, node->TS, node->SourceAddress,
                               0x00, 0x00};
  for (int i = 0; i < 8; ++i) {
    uint8_t octet = 0;
    if (ReadPendingOctet(linkId, &octet) != 1) return i == 0 ? INPUT_QUIET : INPUT_FOREIGN_TRAFFIC;
    if (i < 7 && octet != expected[i]) return INPUT_FOREIGN_TRAFFIC;
  }
  return INPUT_QUIET;
}

uint8_t useToken(uint8_t linkId) {
  LinkNode* node = FindNode(linkId);
  if (node == nullptr) return 0;
  if (node->resendPending == 1 &&
      node->resendCount < node->maxRequestResend.load(std::memory_order_relaxed)) {
    transmitFrame(linkId, node->savedFrameType, node->savedLength, node->savedData,
                  node->savedDestination);
    ++node->resendCount;
    return 1;
  }
  TokenObtainedDelegate tokenObtained = node->tokenObtained.load(std::memory_order_relaxed);
  if (tokenObtained == nullptr) return 0;
  return tokenObtained(FindPortName(linkId));
}

void deliverUpcall(uint8_t linkId, const uint8_t* data, uint8_t source, uint16_t length,
                   uint8_t code) {
  LinkNode* node = FindNode(linkId);
  if (node == nullptr) return;
  if (code == UPCALL_NO_REPLY &&
      node->resendCount < node->maxRequestResend.load(std::memory_order_relaxed)) {
    node->resendPending = 1;
    return;
  }
  node->resendPending = 0;
  node->resendCount = 0;
  if (UpcallDelegate upcall = node->upcall.load(std::memory_order_relaxed))
    upcall(FindPortName(linkId), data, source, length, code);
}

uint16_t ReplyTimeoutFor(uint16_t replySizeHint) {
  return static_cast<uint16_t>(125 * ((replySizeHint / 4) / 125 + 1));
}

uint16_t ReplyWaitFor(uint16_t replySizeHint) {
  const uint16_t timeout = ReplyTimeoutFor(replySizeHint);
  return timeout >= 250 && timeout < kStandardReplyWait ? kStandardReplyWait : timeout;
}

}  // namespace tarbus
