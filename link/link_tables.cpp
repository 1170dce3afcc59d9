// The fixed tables of the link instances, link ids and the link's clock.
#include <cstring>

#include "link/link_internal.h"
#include "platform/clock.h"

namespace tarbus {

// Each table is searched by the linkId stored in its entries, not by position. An entry whose
// linkId is 0 is free, so 0 never names a link.
LinkNameEntry g_linkNames[kLinkTableSize];
LinkControl g_linkControls[kLinkTableSize];
LinkPort g_linkPorts[kLinkTableSize];
LinkNode g_linkNodes[kLinkTableSize];
// Counts the control entries reserved through ReserveEntries. While it is 0, RegisterPortName
// wipes every name entry before registering.
uint8_t g_reservedControls = 0;
std::atomic<WakeHook> g_linkWakeHook{nullptr};
std::atomic<LinkClock> g_linkClock{nullptr};

// Uses the installed clock when one is set and platform monotonic time otherwise. The pointer is
// read on each call, so a clock installed later takes effect at once.
uint64_t LinkNowUs() {
  LinkClock clock = g_linkClock.load(std::memory_order_relaxed);
  return clock != nullptr ? clock() : platform::MonotonicUs();
}
// Stays null until a port's operations are installed. PortOps then hands out kNoPortOps.
std::atomic<const LinkPortOps*> g_linkPortOps{nullptr};

namespace {

// The acquire load pairs with the release stores in ReserveEntries and RegisterPortName. A thread
// that finds an entry therefore sees the fields written before its id was published. Id 0 returns
// null because it marks free entries.
template <typename Entry>
Entry* FindIn(Entry (&table)[kLinkTableSize], uint8_t linkId) {
  if (linkId == 0) return nullptr;
  for (Entry& entry : table)
    if (entry.linkId.load(std::memory_order_acquire) == linkId) return &entry;
  return nullptr;
}

// Returns the first entry with id 0, or null when the table is full.
template <typename Entry>
Entry* FirstFree(Entry (&table)[kLinkTableSize]) {
  for (Entry& entry : table)
    if (entry.linkId.load(std::memory_order_relaxed) == 0) return &entry;
  return nullptr;
}

int ReadNothing(uint8_t, uint8_t*) { return 0; }
void IgnoreOctet(uint8_t, uint8_t) {}
void IgnoreLink(uint8_t) {}
void IgnoreSleep(uint64_t) {}
// Until a port's operations are installed nothing reaches any wire.
const LinkPortOps kNoPortOps = {ReadNothing, IgnoreOctet, IgnoreLink,  IgnoreLink,
                                IgnoreLink,  IgnoreLink,  IgnoreSleep, IgnoreLink};

// Only the pointers are cleared here; no semaphore or thread is destroyed.
void ResetControl(LinkControl& c) {
  c.inUse.store(0);
  c.stopRequested.store(0);
  c.byteReady = nullptr;
  c.byteConsumed = nullptr;
  c.readerThread = nullptr;
  c.linkThread = nullptr;
  c.jamThread = nullptr;
  c.jamActive.store(0);
  c.checksumErrorArmed.store(0);
  c.tokenDropAddress.store(255);
  c.masterServicesDisabled.store(0);
  c.framingDisabled.store(0);
  c.jamStopRequested.store(0);
  c.jamHoldsPort.store(0);
}

void ResetPort(LinkPort& p) {
  p.inUse.store(0);
  p.DataRegister = 0;
  p.DataAvailable.store(0);
  p.ReceiveError = 0;
  p.portLock = nullptr;
  p.portHandle = nullptr;
  // This default stands until OpenLinkPort or SetLinkPortBaud stores the configured rate.
  p.baudRate.store(38400);
  p.ringHead.store(0);
  p.ringTail.store(0);
}

// Most fields start at zero, but Nmax_info_frames, lastFrameNoReply and wantsToken start at 1. The
// timeouts start at their initial constants.
void ResetNode(LinkNode& n) {
  n.inUse.store(0);
  n.tokenObtained.store(nullptr);
  n.upcall.store(nullptr);
  n.Nmax_master = 0;
  n.Nmax_info_frames = 1;
  n.SilenceTimer.store(0);
  n.answerTimer.store(0);
  n.tokenAgeTimer.store(0);
  n.TS = 0;
  n.txDataCRC = 0;
  n.DataCRC = 0;
  n.DataLength = 0;
  n.DestinationAddress = 0;
  n.EventCount = 0;
  n.FrameType = 0;
  n.FrameCount = 0;
  n.HeaderCRC = 0;
  n.Index = 0;
  std::memset(n.InputBuffer, 0, sizeof n.InputBuffer);
  n.NS = 0;
  n.PS = 0;
  n.ReceivedInvalidFrame = 0;
  n.ReceivedValidFrame = 0;
  n.RetryCount = 0;
  n.Treply_timeout.store(kInitialReplyTimeout);
  n.Tframe_abort.store(kInitialFrameAbort);
  n.SoleMaster = 0;
  n.SourceAddress = 0;
  n.TokenCount = 0;
  n.activityCheckPending = 0;
  n.lastFrameNoReply = 1;
  n.answeringRequest = 0;
  n.wantsToken = 1;
  n.tokenJustReceived = 0;
  n.ReceiveState = receive_state::IDLE;
  n.MasterState = master_state::IDLE;
  n.immediateUpcall.store(0);
  n.maxRequestResend.store(0);
  n.resendCount = 0;
  n.resendPending = 0;
  std::memset(n.savedData, 0, sizeof n.savedData);
  n.savedLength = 0;
  n.savedDestination = 0;
  n.savedFrameType = 0;
  n.lastFrameOctets = 0;
  n.maintenanceTimer.store(0);
  n.restUntilUs = 0;
  n.wakeRequested.store(0);
  n.upperLayerWakes.store(0);
  n.capture = nullptr;
  n.rxFrameCount = 0;
  n.rxFrameStartUs = 0;
}

}  // namespace

// Never returns null, so callers can invoke any operation without checking.
const LinkPortOps& PortOps() {
  const LinkPortOps* ops = g_linkPortOps.load(std::memory_order_acquire);
  return ops != nullptr ? *ops : kNoPortOps;
}

LinkControl* FindControl(uint8_t linkId) { return FindIn(g_linkControls, linkId); }
LinkPort* FindPort(uint8_t linkId) { return FindIn(g_linkPorts, linkId); }
LinkNode* FindNode(uint8_t linkId) { return FindIn(g_linkNodes, linkId); }

// Returns a non-null string even for an unknown id, so it can be passed straight to an up-call.
const char* FindPortName(uint8_t linkId) {
  LinkNameEntry* entry = FindIn(g_linkNames, linkId);
  return entry != nullptr ? entry->portName : "";
}

// Entries with id 0 are skipped, so a wiped name never matches.
uint8_t FindLinkId(const char* portName) {
  if (portName == nullptr) return 0;
  for (LinkNameEntry& entry : g_linkNames) {
    uint8_t id = entry.linkId.load(std::memory_order_acquire);
    if (id != 0 && std::strncmp(entry.portName, portName, kPortNameMax + 1) == 0) return id;
  }
  return 0;
}

// A name must be 1 to kPortNameMax characters long, otherwise 0 is returned. A name already
// present returns its id with added left false. A new name gets the highest unused id, counting
// down from 255. Because of the wipe below, a name registered with no controls reserved is lost at
// the next registration. For example, "A" gets 255, and then "B" also gets 255.
uint8_t RegisterPortName(const char* portName, bool* added) {
  *added = false;
  if (portName == nullptr) return 0;
  size_t length = strnlen(portName, kPortNameMax + 1);
  if (length == 0 || length > kPortNameMax) return 0;
  if (g_reservedControls == 0)
    for (LinkNameEntry& entry : g_linkNames) {
      entry.linkId.store(0);
      std::memset(entry.portName, 0, sizeof entry.portName);
    }
  if (uint8_t id = FindLinkId(portName); id != 0) return id;
  LinkNameEntry* free = FirstFree(g_linkNames);
  if (free == nullptr) return 0;
  for (int id = 255; id >= 1; --id) {
    if (FindIn(g_linkNames, static_cast<uint8_t>(id)) != nullptr) continue;
    std::memcpy(free->portName, portName, length);
    free->portName[length] = '\0';
    free->linkId.store(static_cast<uint8_t>(id), std::memory_order_release);
    *added = true;
    return static_cast<uint8_t>(id);
  }
  return 0;
}

void ClearNameEntry(uint8_t linkId) {
  LinkNameEntry* entry = FindIn(g_linkNames, linkId);
  if (entry == nullptr) return;
  entry->linkId.store(0, std::memory_order_release);
  std::memset(entry->portName, 0, sizeof entry->portName);
}

// Checks all three tables before changing anything. A full table returns false and leaves every
// entry untouched. Each entry is reset before its id is published, and the three entries may sit
// at different positions.
bool ReserveEntries(uint8_t linkId) {
  LinkControl* control = FirstFree(g_linkControls);
  LinkNode* node = FirstFree(g_linkNodes);
  LinkPort* port = FirstFree(g_linkPorts);
  if (linkId == 0 || control == nullptr || node == nullptr || port == nullptr) return false;
  ResetControl(*control);
  ResetNode(*node);
  ResetPort(*port);
  control->linkId.store(linkId, std::memory_order_release);
  node->linkId.store(linkId, std::memory_order_release);
  port->linkId.store(linkId, std::memory_order_release);
  ++g_reservedControls;
  return true;
}

// Only inUse and linkId are cleared. Other fields keep their values until the next ReserveEntries
// resets them. The name entry and the port handle are left alone; ClearNameEntry and CloseLinkPort
// handle those.
void ReleaseEntries(uint8_t linkId) {
  if (LinkControl* control = FindControl(linkId)) {
    control->inUse.store(0);
    control->linkId.store(0, std::memory_order_release);
    if (g_reservedControls > 0) --g_reservedControls;
  }
  if (LinkNode* node = FindNode(linkId)) {
    node->inUse.store(0);
    node->linkId.store(0, std::memory_order_release);
  }
  if (LinkPort* port = FindPort(linkId)) {
    port->inUse.store(0);
    port->linkId.store(0, std::memory_order_release);
  }
}

}  // namespace tarbus
