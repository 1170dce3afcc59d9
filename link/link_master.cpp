// The master node state machine: token ring membership, polling for
// masters, token use and the wait for replies. Runs on the link thread.
#include "link/link_internal.h"

namespace tarbus {
namespace {

using namespace master_state;

struct NodeContext {
  uint8_t linkId;
  LinkNode& node;
  LinkControl& control;
};

uint32_t Silence(const LinkNode& node) { return node.SilenceTimer.load(std::memory_order_relaxed); }

uint8_t StationAfter(const LinkNode& node, uint8_t station) {
  return static_cast<uint8_t>((station + 1) % (node.Nmax_master + 1));
}

// Sends a frame of the node's own without data; false when it was refused,
// in which case the node has been re-initialised.
bool SendOwn(NodeContext& c, uint8_t frameType, uint8_t destination) {
  if (transmitFrame(c.linkId, frameType, 0, nullptr, destination) == 0) return true;
  initializeNode(c.linkId);
  return false;
}

uint8_t StepIdle(NodeContext& c) {
  LinkNode& n = c.node;
  if (Silence(n) >= Tno_token) {
    // Octets counted before the silence say nothing about activity now; a
    // count left over would send NO_TOKEN straight back here.
    n.EventCount = 0;
    return NO_TOKEN;
  }
  if (n.ReceivedInvalidFrame) {
    n.ReceivedInvalidFrame = 0;
    return IDLE;
  }
  if (!n.ReceivedValidFrame) return IDLE;

  const uint8_t type = n.FrameType;
  const uint8_t destination = n.DestinationAddress;
  const bool forMe = destination == n.TS;
  const bool broadcast = destination == 255;
  if ((!forMe && !broadcast) ||
      (broadcast && (type == mstp::FRAME_TOKEN || type == mstp::FRAME_TEST_REQUEST ||
                     type == mstp::FRAME_BACNET_DATA_EXPECTING_REPLY)) ||
      type > mstp::FRAME_REPLY_POSTPONED) {
    n.ReceivedValidFrame = 0;
    return IDLE;
  }
  if (forMe && type == mstp::FRAME_TOKEN) {
    n.ReceivedValidFrame = 0;
    n.FrameCount = 0;
    n.SoleMaster = 0;
    n.tokenAgeTimer.store(0, std::memory_order_relaxed);
    n.tokenJustReceived = 1;
    return USE_TOKEN;
  }
  if (forMe && type == mstp::FRAME_POLL_FOR_MASTER) {
    if (!SendOwn(c, mstp::FRAME_REPLY_TO_POLL_FOR_MASTER, n.SourceAddress)) return IDLE;
    n.ReceivedValidFrame = 0;
    return IDLE;
  }
  if (type == mstp::FRAME_BACNET_DATA_NOT_EXPECTING_REPLY) {
    deliverUpcall(c.linkId, n.InputBuffer, n.SourceAddress, n.DataLength, UPCALL_DATA);
    n.ReceivedValidFrame = 0;
    return IDLE;
  }
  if (forMe && type == mstp::FRAME_BACNET_DATA_EXPECTING_REPLY &&
      n.SourceAddress == c.control.tokenDropAddress.load(std::memory_order_relaxed)) {
    transmitFrame(c.linkId, mstp::FRAME_TEST_REQUEST, 0, nullptr, n.SourceAddress);
    initializeNode(c.linkId);
    return IDLE;
  }
  if (forMe && type == mstp::FRAME_BACNET_DATA_EXPECTING_REPLY) {
    n.answerTimer.store(0, std::memory_order_relaxed);
    n.answeringRequest = 1;
    deliverUpcall(c.linkId, n.InputBuffer, n.SourceAddress, n.DataLength, UPCALL_DATA);
    if (n.answerTimer.load(std::memory_order_relaxed) > kAnswerLimit) DiscardLinkInput(c.linkId);
    n.answerTimer.store(0, std::memory_order_relaxed);
    n.answeringRequest = 0;
    n.ReceivedValidFrame = 0;
    return IDLE;
  }
  n.ReceivedValidFrame = 0;
  return IDLE;
}

uint8_t StepNoToken(NodeContext& c) {
  LinkNode& n = c.node;
  const uint32_t s = Silence(n);
  const uint32_t w = Tno_token + Tslot * n.TS;
  if (s < w && n.EventCount > Nmin_octets) return IDLE;
  if (s >= w && s < w + Tslot) {
    n.PS = StationAfter(n, n.TS);
    if (!SendOwn(c, mstp::FRAME_POLL_FOR_MASTER, n.PS)) return IDLE;
    n.TokenCount = 0;
    n.RetryCount = 0;
    n.EventCount = 0;
    n.NS = n.TS;
    return POLL_FOR_MASTER;
  }
  if (s > kSilenceRestart) n.SilenceTimer.store(0, std::memory_order_relaxed);
  return NO_TOKEN;
}

uint8_t StepPollForMaster(NodeContext& c) {
  LinkNode& n = c.node;
  const bool waited = Silence(n) >= Tusage_timeout || n.ReceivedInvalidFrame;
  if (n.ReceivedValidFrame && n.DestinationAddress == n.TS &&
      n.FrameType == mstp::FRAME_REPLY_TO_POLL_FOR_MASTER) {
    n.SoleMaster = 0;
    n.NS = n.SourceAddress;
    n.EventCount = 0;
    if (!SendOwn(c, mstp::FRAME_TOKEN, n.NS)) return IDLE;
    n.PS = n.TS;
    n.TokenCount = 0;
    n.RetryCount = 0;
    n.ReceivedValidFrame = 0;
    return PASS_TOKEN;
  }
  if (n.ReceivedValidFrame) {
    n.ReceivedValidFrame = 0;
    return IDLE;
  }
  if (n.SoleMaster) {
    if (!waited) return POLL_FOR_MASTER;
    n.FrameCount = 0;
    n.ReceivedInvalidFrame = 0;
    return USE_TOKEN;
  }
  if (!waited) return POLL_FOR_MASTER;
  if (n.NS != n.TS) {
    n.EventCount = 0;
    if (!SendOwn(c, mstp::FRAME_TOKEN, n.NS)) return IDLE;
    n.RetryCount = 0;
    n.ReceivedInvalidFrame = 0;
    return PASS_TOKEN;
  }
  if (StationAfter(n, n.PS) != n.TS) {
    n.PS = StationAfter(n, n.PS);
    if (!SendOwn(c, mstp::FRAME_POLL_FOR_MASTER, n.PS)) return IDLE;
    n.RetryCount = 0;
    n.ReceivedInvalidFrame = 0;
    return POLL_FOR_MASTER;
  }
  n.SoleMaster = 1;
  n.FrameCount = 0;
  n.ReceivedInvalidFrame = 0;
  return USE_TOKEN;
}

uint8_t StepPassToken(NodeContext& c) {
  LinkNode& n = c.node;
  const uint32_t s = Silence(n);
  if (s < Tusage_timeout && n.EventCount > Nmin_octets) return IDLE;
  if (s > Tusage_timeout && n.RetryCount < Nretry_token) {
    ++n.RetryCount;
    if (!SendOwn(c, mstp::FRAME_TOKEN, n.NS)) return IDLE;
    n.EventCount = 0;
    return PASS_TOKEN;
  }
  if (s >= Tusage_timeout && n.RetryCount >= Nretry_token) {
    n.PS = StationAfter(n, n.NS);
    if (!SendOwn(c, mstp::FRAME_POLL_FOR_MASTER, n.PS)) return IDLE;
    n.RetryCount = 0;
    n.TokenCount = 0;
    n.EventCount = 0;
    n.NS = n.TS;
    return POLL_FOR_MASTER;
  }
  return PASS_TOKEN;
}

uint8_t StepUseToken(NodeContext& c) {
  LinkNode& n = c.node;
  if (n.wantsToken == 0) {
    n.FrameCount = n.Nmax_info_frames;
    n.wantsToken = 1;
    return DONE_WITH_TOKEN;
  }
  // The delegate sees all that is queued now; only what comes after it may
  // end the next rest early.
  n.wakeRequested.store(0, std::memory_order_relaxed);
  n.wantsToken = useToken(c.linkId);
  ++n.FrameCount;
  if (n.lastFrameNoReply) return DONE_WITH_TOKEN;
  n.lastFrameNoReply = 1;
  // Every request is waited for, however late this thread got here: its
  // outcome is what frees it from the head of the upper layer's queue.
  // Leaving without one had the request offered and sent again, and the
  // device's second answer was then taken as the answer to the request
  // after it. The wait still ends at the reply time-out counted from the
  // frame's end, and a reply that came meanwhile is waiting in the ring.
  return WAIT_FOR_REPLY;
}

// After the outcome of a request the node ends its run in DONE_WITH_TOKEN,
// before it decides what to do with the rest of its possession: the caller
// that waited for the outcome has not queued its next request yet, and would
// otherwise find the token spent on a poll for master. The rest ends when
// the upper layer queues something (wakeRequested), or after the usage
// delay. Set before the up-call, so that a wake from inside it counts. An
// upper layer that has never woken the link is asked again at once instead.
void RestAfterOutcome(LinkNode& n) {
  if (n.upperLayerWakes.load(std::memory_order_relaxed) == 0) return;
  n.restUntilUs = LinkNowUs() + static_cast<uint64_t>(kRestAfterOutcomeMs) * 1000u;
}

// True while the node rests; ends the rest when it is over.
bool Resting(LinkNode& n) {
  if (n.restUntilUs == 0) return false;
  if (n.MasterState == DONE_WITH_TOKEN && LinkNowUs() < n.restUntilUs &&
      n.wakeRequested.load(std::memory_order_relaxed) == 0)
    return true;
  n.restUntilUs = 0;
  return false;
}

// Octets the reader has handed over that the machines have not heard yet.
bool OctetsWaiting(uint8_t linkId) {
  const LinkPort* port = FindPort(linkId);
  return port != nullptr && OctetsHandedOver(*port) != 0;
}

uint8_t StepWaitForReply(NodeContext& c) {
  LinkNode& n = c.node;
  // Octets that came while this thread was held up are heard before the
  // wait is judged over: a reply among them answers this request, and
  // counted as "no reply" it would be taken for the next request's answer.
  // Looked at only once the wait is over: this step runs at every octet.
  if (Silence(n) >= n.Treply_timeout.load(std::memory_order_relaxed) &&
      !OctetsWaiting(c.linkId)) {
    // A resend scheduled instead is the link's own business: no rest then.
    if (n.resendCount >= n.maxRequestResend.load(std::memory_order_relaxed)) RestAfterOutcome(n);
    deliverUpcall(c.linkId, nullptr, 0, 0, UPCALL_NO_REPLY);
    n.ReceivedInvalidFrame = 0;
    n.ReceiveState = receive_state::IDLE;
    return DONE_WITH_TOKEN;
  }
  if (n.ReceivedInvalidFrame) {
    n.ReceivedInvalidFrame = 0;
    RestAfterOutcome(n);
    deliverUpcall(c.linkId, nullptr, 0, 0, UPCALL_INVALID_FRAME);
    return DONE_WITH_TOKEN;
  }
  if (!n.ReceivedValidFrame) return WAIT_FOR_REPLY;
  const bool forMe = n.DestinationAddress == n.TS;
  if (forMe && (n.FrameType == mstp::FRAME_TEST_RESPONSE ||
                n.FrameType == mstp::FRAME_BACNET_DATA_NOT_EXPECTING_REPLY)) {
    RestAfterOutcome(n);
    deliverUpcall(c.linkId, n.InputBuffer, n.SourceAddress, n.DataLength, UPCALL_DATA);
    n.ReceivedValidFrame = 0;
    return DONE_WITH_TOKEN;
  }
  if (forMe && n.FrameType == mstp::FRAME_REPLY_POSTPONED) {
    n.ReceivedValidFrame = 0;
    RestAfterOutcome(n);
    deliverUpcall(c.linkId, nullptr, 0, 0, UPCALL_REPLY_POSTPONED);
    return DONE_WITH_TOKEN;
  }
  n.ReceivedValidFrame = 0;
  deliverUpcall(c.linkId, nullptr, 0, 0, UPCALL_UNEXPECTED_FRAME);
  return IDLE;
}

uint8_t StepDoneWithToken(NodeContext& c) {
  LinkNode& n = c.node;
  if (n.FrameCount < n.Nmax_info_frames) return USE_TOKEN;
  n.wantsToken = 1;
  if (n.TokenCount < Npoll && n.SoleMaster) {
    ++n.TokenCount;
    n.FrameCount = 0;
    return USE_TOKEN;
  }
  if (n.maintenanceTimer.load(std::memory_order_relaxed) >= kMaintenanceInterval) {
    n.maintenanceTimer.store(0, std::memory_order_relaxed);
    n.TokenCount = Npoll;
  }
  if ((n.TokenCount < Npoll && !n.SoleMaster) || n.NS == StationAfter(n, n.TS)) {
    ++n.TokenCount;
    if (!SendOwn(c, mstp::FRAME_TOKEN, n.NS)) return IDLE;
    n.RetryCount = 0;
    n.EventCount = 0;
    return PASS_TOKEN;
  }
  if (StationAfter(n, n.PS) != n.NS) {
    n.maintenanceTimer.store(0, std::memory_order_relaxed);
    n.PS = StationAfter(n, n.PS);
    if (!SendOwn(c, mstp::FRAME_POLL_FOR_MASTER, n.PS)) return IDLE;
    n.RetryCount = 0;
    return POLL_FOR_MASTER;
  }
  if (!n.SoleMaster) {
    n.PS = n.TS;
    n.maintenanceTimer.store(0, std::memory_order_relaxed);
    if (!SendOwn(c, mstp::FRAME_TOKEN, n.NS)) return IDLE;
    n.EventCount = 0;
    n.RetryCount = 0;
    n.TokenCount = 0;
    return PASS_TOKEN;
  }
  n.PS = StationAfter(n, n.NS);
  n.maintenanceTimer.store(0, std::memory_order_relaxed);
  if (!SendOwn(c, mstp::FRAME_POLL_FOR_MASTER, n.PS)) return IDLE;
  n.NS = n.TS;
  n.EventCount = 0;
  n.RetryCount = 0;
  n.TokenCount = 0;
  return POLL_FOR_MASTER;
}

using StepFunction = uint8_t (*)(NodeContext&);
// Indexed by MasterState.
constexpr StepFunction kMasterSteps[] = {
    nullptr,          StepIdle,         StepNoToken,      StepPollForMaster,
    StepPassToken,    StepUseToken,     StepWaitForReply, StepDoneWithToken,
};

}  // namespace

void initializeNode(uint8_t linkId) {
  LinkNode* n = FindNode(linkId);
  if (n == nullptr) return;
  n->NS = n->TS;
  n->PS = n->TS;
  n->TokenCount = Npoll;
  n->SoleMaster = 0;
  n->ReceivedValidFrame = 0;
  n->ReceivedInvalidFrame = 0;
  n->activityCheckPending = 0;
  n->answeringRequest = 0;
  n->tokenJustReceived = 0;
  n->lastFrameNoReply = 1;
  n->wantsToken = 1;
  n->SilenceTimer.store(0, std::memory_order_relaxed);
  n->answerTimer.store(0, std::memory_order_relaxed);
  n->tokenAgeTimer.store(0, std::memory_order_relaxed);
  DiscardLinkInput(linkId);
  PortOps().discardOutput(linkId);
}

void runMasterNode(uint8_t linkId) {
  LinkNode* node = FindNode(linkId);
  LinkControl* control = FindControl(linkId);
  if (node == nullptr || control == nullptr) return;
  NodeContext c{linkId, *node, *control};
  for (;;) {
    if (Resting(*node)) return;
    uint8_t state = node->MasterState;
    if (state < IDLE || state > DONE_WITH_TOKEN) state = IDLE;
    node->MasterState = kMasterSteps[state](c);
    if (state == IDLE && control->masterServicesDisabled.load(std::memory_order_relaxed) != 0)
      node->MasterState = IDLE;
    switch (node->MasterState) {
      case IDLE:
      case POLL_FOR_MASTER:
      case WAIT_FOR_REPLY:
        return;
      case NO_TOKEN:
      case PASS_TOKEN:
        node->activityCheckPending = 1;
        return;
      default:
        break;  // USE_TOKEN and DONE_WITH_TOKEN pass straight on
    }
  }
}

uint64_t NextWakeUs(uint8_t linkId) {
  const uint64_t now = LinkNowUs();
  const uint64_t latest = now + static_cast<uint64_t>(kLongestLinkSleepMs) * 1000u;
  LinkNode* n = FindNode(linkId);
  LinkControl* control = FindControl(linkId);
  if (n == nullptr || control == nullptr) return latest;
  const ClockTimer<uint32_t>& silence = n->SilenceTimer;
  uint64_t wake = latest;
  switch (n->MasterState) {
    case IDLE:
      // With master services disabled the node stays in IDLE however long
      // the silence: only octets change anything then.
      if (control->masterServicesDisabled.load(std::memory_order_relaxed) == 0)
        wake = silence.momentOf(Tno_token);
      break;
    case NO_TOKEN: {
      const uint32_t s = silence.load();
      const uint32_t w = Tno_token + Tslot * n->TS;
      if (s < w) {
        wake = silence.momentOf(w);
      } else if (s < w + Tslot) {
        wake = now;
      } else {
        wake = silence.momentOf(kSilenceRestart + 1);
      }
      break;
    }
    case POLL_FOR_MASTER:
      wake = silence.momentOf(Tusage_timeout);
      break;
    case PASS_TOKEN:
      // "S > 48" for the retry, "S >= 48" once it has been made.
      wake = silence.momentOf(n->RetryCount < Nretry_token ? Tusage_timeout + 1 : Tusage_timeout);
      break;
    case WAIT_FOR_REPLY:
      wake = silence.momentOf(n->Treply_timeout.load(std::memory_order_relaxed));
      break;
    case DONE_WITH_TOKEN:
      wake = n->restUntilUs != 0 ? n->restUntilUs : now;
      break;
    default:
      wake = now;  // passed through within a run; never rested in
      break;
  }
  return wake < latest ? wake : latest;
}

}  // namespace tarbus
