/*
 * Simulates one station on the bus, which answers request frames from a table of typed members
 * kept sorted by class, instance and id. DeviceRequest takes each incoming request and sends it to
 * the application or the loader handler, depending on the device's mode. The handlers fill a
 * DeviceReply, and configured faults can silence, postpone, damage or delay that reply. Entering
 * or leaving the loader goes through MODE_REBOOTING: DeviceAdvance must be called as time passes
 * so that DeviceRebootDone runs at the due time. DeviceRebootDone returns the device to its
 * application only if the flash written through the loader matches the target; otherwise it comes
 * back in the loader. DeviceSetup must run before any request, since later code looks up the
 * members it creates.
 */
#include "sim/device.h"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstring>

#include "link/mstp_frame.h"

namespace sim {

namespace {

constexpr uint8_t kEntryCode[4] = {0x5C, 0x3A, 0x1E, 0x47};
constexpr uint16_t kProtectUnlock = 0x6B17;
constexpr uint8_t kSettleCommand = 106;

// Members of class 1, instance 1.
enum : uint8_t {
  ID_PRODUCT = 1, ID_SOFTWARE = 2, ID_RELEASE = 3, ID_PROTOTYPE = 4, ID_BUILD = 5,
  ID_SERIAL = 7, ID_MODEL = 9, ID_NAME = 11, ID_FINAL = 13, ID_PROTECT = 15,
};

bool SameKey(const Member& m, uint8_t c, uint8_t i, uint8_t id) {
  return m.cls == c && m.inst == i && m.id == id;
}

// Error reply: the service with its top bit set, e.g. 0x03 becomes 0x83; a service already at 0x80
// or above is answered with 0xFF.
void Refuse(uint8_t service, DeviceReply* r) {
  r->send = true;
  r->data[0] = 0x01;
  r->data[1] = service < 0x80 ? static_cast<uint8_t>(service | 0x80) : 0xFF;
  r->length = 2;
}

// Starts the reply over, so later octets are added with Append or by writing at data[length].
void Put(DeviceReply* r, std::initializer_list<uint8_t> octets) {
  r->send = true;
  r->length = 0;
  for (uint8_t o : octets) r->data[r->length++] = o;
}

// No bound is checked here; callers keep within data.
void Append(DeviceReply* r, const uint8_t* p, size_t n) {
  std::memcpy(r->data + r->length, p, n);
  r->length = static_cast<uint16_t>(r->length + n);
}

// The reset value starts equal to the value, so ResetSettings leaves such a member unchanged
// unless resetValue is set afterwards.
void SetNumber(Device* d, uint8_t c, uint8_t i, uint8_t id, uint8_t type, int64_t v, bool ro,
               bool guarded = false) {
  Member m;
  m.cls = c; m.inst = i; m.id = id;
  m.readOnly = ro;
  m.guarded = guarded;
  m.value = MakeNumber(type, v);
  m.resetValue = m.value;
  DeviceSetMember(d, m);
}

// Text members are always class 1, instance 1, and need the device unlocked before they can be
// written.
void SetText(Device* d, uint8_t id, const std::string& text) {
  Member m;
  m.cls = 1; m.inst = 1; m.id = id;
  m.guarded = true;
  m.value = MakeText(text);
  m.resetValue = m.value;
  DeviceSetMember(d, m);
}

// Value a write may put into member m: same type, and for fixed-size types
// the same size.
bool WriteFits(const Member& m, const TypedValue& v) {
  // octets[0] carries the type code, and a value of another type is refused. For type codes 7, 9,
  // 10, 14 and 15 any size is accepted; every other type must match the member's current size.
  if (m.value.octets[0] != v.octets[0]) return false;
  switch (v.octets[0]) {
    case 7: case 9: case 10: case 14: case 15: return true;
    default: return m.value.size == v.size;
  }
}

// Applies one accepted write. Returns the new bus address for an address
// change, or -1.
int ApplyWrite(Device* d, Member* m, const TypedValue& v) {
  // The protect member only unlocks the device: a matching number sets unlocked, and any other
  // number locks it again.
  if (m->cls == 1 && m->id == ID_PROTECT) {
    d->unlocked = ValueNumber(v) == kProtectUnlock;
    return -1;  // the code itself is never stored
  }
  m->value = v;
  // Writing the settle command arms settleLeft, so the next settleReads reads of the status member
  // each raise it by one.
  if (m->cls == 17 && m->id == 51 && ValueNumber(v) == kSettleCommand) {
    d->settleLeft = d->faults.settleReads;
    ++d->counters.settleCommands;
  }
  // Member 17/1/1 holds the user address, and the bus address is that value plus 15, e.g. 5 gives
  // 20. Only homeAddress changes here; the caller or DeviceRebootDone moves the live address.
  if (m->cls == 17 && m->id == 1) {
    int to = static_cast<int>(ValueNumber(v)) + 15;
    d->homeAddress = static_cast<uint8_t>(to);
    return to;
  }
  return -1;
}

bool Writable(const Device& d, const Member& m) {
  if (m.readOnly) return false;
  if (m.guarded && !d.unlocked) return false;
  return true;
}

// Factory settings, the address among them: the device comes back at the
// factory address (user address 1, bus address 16) until its settings are
// restored.
void ResetSettings(Device* d) {
  for (Member& m : d->members) {
    // Identity (class 1), status (class 16) and read-only members keep their values. The address
    // member is reset to 1, so homeAddress becomes 16, which the device takes at its next upgrade.
    if (m.cls == 1 || m.cls == 16 || m.readOnly) continue;
    m.value = m.resetValue;
    if (m.cls == 17 && m.id == 1) d->homeAddress = static_cast<uint8_t>(ValueNumber(m.value) + 15);
  }
}

void SetVersion(Device* d, uint8_t release, uint8_t prototype, uint16_t build) {
  if (Member* m = DeviceFindMember(d, 1, 1, ID_RELEASE)) m->value = MakeNumber(1, release);
  if (Member* m = DeviceFindMember(d, 1, 1, ID_PROTOTYPE)) m->value = MakeNumber(1, prototype);
  if (Member* m = DeviceFindMember(d, 1, 1, ID_BUILD)) m->value = MakeNumber(3, build);
}

void StartReboot(Device* d, int64_t nowNs, bool exitingLoader) {
  // Entering the loader uses loaderStartMs when it is zero or more, and otherwise rebootMs. E.g.
  // rebootMs 2000 puts rebootDoneNs 2e9 ns after nowNs.
  int64_t ms = !exitingLoader && d->loaderStartMs >= 0 ? int64_t(d->loaderStartMs)
                                                       : int64_t(d->rebootMs);
  d->mode = MODE_REBOOTING;
  d->exitingLoader = exitingLoader;
  d->modeAfterReboot = exitingLoader ? MODE_APP : MODE_LOADER;
  d->rebootDoneNs = nowNs + ms * 1000000LL;
  // Any loader linger or stay is dropped, so it cannot carry over into the next mode.
  d->lingering = false;
  d->lingerLeft = 0;
  d->stayUntilNs = 0;
  ++d->counters.reboots;
}

bool IsFinalWrite(const uint8_t* q, uint16_t n) {
  // Matches a single write of value 1 to member ID_FINAL of class 1, instance 1.
  return n >= 5 && q[1] == 0x04 && q[2] == 1 && q[3] == ID_FINAL && q[4] == 1;
}

bool Picked(const RequestPick& p, uint32_t n, uint32_t byService, uint8_t svc) {
  // first 0 means the fault is off. With service < 0 the count of all heard requests is checked,
  // otherwise the count for that service only. E.g. first 2, last 3 picks the 2nd and 3rd. Frames
  // that expect no reply have counts 0 and are never picked.
  if (p.first == 0) return false;
  uint32_t k = p.service < 0 ? n : (p.service == svc ? byService : 0);
  return k >= p.first && k <= p.last;
}

void AppRequest(Device* d, const uint8_t* q, uint16_t n, bool expectReply, int64_t nowNs,
                DeviceReply* r) {
  uint8_t svc = q[1];
  switch (svc) {
    case 0x01:
      Put(r, {0x01, 0x01, d->product, 0x00});
      return;
    case 0x02: {
      // Subcommand 2 lists each class once. Members are sorted, so equal classes are adjacent. The
      // count goes in data[3], up to 255.
      if (n == 3 && q[2] == 0x02) {
        Put(r, {0x01, 0x02, 0x02, 0x00});
        uint8_t count = 0;
        int last = -1;
        for (const Member& m : d->members) {
          if (m.cls != last && count < 255) {
            r->data[r->length++] = m.cls;
            ++count;
            last = m.cls;
          }
        }
        r->data[3] = count;
        return;
      }
      if (n == 4 && q[2] == 0x03) {
        Put(r, {0x01, 0x02, 0x03, q[3], 0x00});
        uint8_t count = 0;
        int last = -1;
        for (const Member& m : d->members) {
          // Members sorted by class then instance make the instances of class q[3] adjacent and
          // ascending; a class with none is refused.
          if (m.cls == q[3] && m.inst != last && count < 255) {
            r->data[r->length++] = m.inst;
            ++count;
            last = m.inst;
          }
        }
        if (count == 0) return Refuse(svc, r);
        r->data[4] = count;
        return;
      }
      return Refuse(svc, r);
    }
    case 0x03: {
      if (n != 6) return Refuse(svc, r);
      // The read request carries class, id, instance in that order, hence the argument order here;
      // the reply echoes q[2..5].
      Member* m = DeviceFindMember(d, q[3], q[5], q[4]);
      if (!m) return Refuse(svc, r);
      Put(r, {0x01, 0x03, q[2], q[3], q[4], q[5]});
      if (m->cls == 16 && m->id == 9 && d->settleLeft > 0) {
        --d->settleLeft;
        ++d->status;
        m->value = MakeNumber(3, d->status);
      }
      // The protect member always reads back as the number 0, whatever was written.
      if (m->cls == 1 && m->id == ID_PROTECT) {
        TypedValue zero = MakeNumber(3, 0);
        Append(r, zero.octets.data(), zero.size);
      } else {
        Append(r, m->value.octets.data(), m->value.size);
      }
      return;
    }
    case 0x04: {
      if (n < 6) return Refuse(svc, r);
      // finalWrites counts before comparing, so with finalRefused 2 the first two final writes are
      // refused and the third goes through.
      if (IsFinalWrite(q, n) && d->finalWrites++ < d->faults.finalRefused) {
        ++d->counters.refusedFinal;
        return Refuse(svc, r);
      }
      TypedValue v;
      // The typed value must fill the request exactly; surplus or short octets refuse it.
      if (!ValueFrom(q + 5, n - 5u, &v) || 5u + v.size != n) return Refuse(svc, r);
      v = ValueFromSingleWrite(v);
      // In a write request the class is at q[2], the id at q[3] and the instance at q[4].
      Member* m = DeviceFindMember(d, q[2], q[4], q[3]);
      if (!m || !WriteFits(*m, v)) return Refuse(svc, r);
      bool protect = m->cls == 1 && m->id == ID_PROTECT;
      // The protect member skips Writable, so it can be written while the device is locked, which
      // is how the device is unlocked.
      if (!protect && !Writable(*d, *m)) return Refuse(svc, r);
      if (m->cls == 17 && m->id == 1) {
        int to = static_cast<int>(ValueNumber(v)) + 15;
        // The new bus address must lie in 1..254. E.g. a user address of 240 gives 255 and is
        // refused.
        if (to < 1 || to > 254) return Refuse(svc, r);
      }
      r->newAddress = ApplyWrite(d, m, v);
      // An unchanged address is reported as -1, so the caller moves nothing.
      if (r->newAddress == d->address) r->newAddress = -1;
      Put(r, {0x01, 0x04, q[2], q[3], q[4]});
      return;
    }
    case 0x05: {
      if (n != 4) return Refuse(svc, r);
      Put(r, {0x01, 0x05, q[2], q[3], 0x00});
      uint8_t k = 0;
      for (const Member& m : d->members) {
        if (m.cls != q[2] || m.inst != q[3]) continue;
        TypedValue v = (m.cls == 1 && m.id == ID_PROTECT) ? MakeNumber(3, 0) : m.value;
        // Items stop once the next would overflow data or 255 have been sent. The count is then
        // written into data[4], which Put reserved.
        if (r->length + 1u + v.size > sizeof r->data || k == 255) break;
        r->data[r->length++] = m.id;
        Append(r, v.octets.data(), v.size);
        ++k;
      }
      if (k == 0) return Refuse(svc, r);
      r->data[4] = k;
      return;
    }
    case 0x0A: {
      if (n < 5) return Refuse(svc, r);
      uint8_t c = q[2], i = q[3], k = q[4];
      // A record comes back as the device's read-all sent it, types 17 and
      // 18 included. Check every item before writing any, so a bad request
      // changes nothing.
      struct Item { Member* m; TypedValue v; };
      std::vector<Item> items;
      size_t at = 5;
      for (uint8_t j = 0; j < k; ++j) {
        if (at >= n) return Refuse(svc, r);
        uint8_t id = q[at++];
        TypedValue v;
        if (!ValueFrom(q + at, n - at, &v)) return Refuse(svc, r);
        at += v.size;
        Member* m = DeviceFindMember(d, c, i, id);
        if (!m || !WriteFits(*m, v)) return Refuse(svc, r);
        items.push_back({m, v});
      }
      // Every octet must belong to an item; anything left over refuses the whole record.
      if (at != n) return Refuse(svc, r);
      int newAddress = -1;
      for (Item& it : items) {
        bool protect = it.m->cls == 1 && it.m->id == ID_PROTECT;
        if (!protect && !Writable(*d, *it.m)) continue;  // read-only members are passed over
        int a = ApplyWrite(d, it.m, it.v);
        // When several address items are written, the last valid one is the one used.
        if (a >= 1 && a <= 254) newAddress = a;
      }
      if (newAddress == d->address) newAddress = -1;
      r->newAddress = newAddress;
      Put(r, {0x01, 0x0A, c, i});
      return;
    }
    case 0xEA:
      if (n == 6 && std::memcmp(q + 2, kEntryCode, 4) == 0) {
        StartReboot(d, nowNs, false);
        r->send = false;  // the device restarts without answering
        return;
      }
      // A wrong entry code is answered only when a reply is expected.
      if (expectReply) Refuse(svc, r);
      return;
    case 0xEF:  // closing request of a finished zone
      Put(r, {0x01, 0xEF});
      return;
    default:
      return Refuse(svc, r);
  }
}

void LoaderRequest(Device* d, const FlashTarget& target, const uint8_t* q, uint16_t n,
                   int64_t nowNs, DeviceReply* r) {
  uint8_t svc = q[1];
  switch (svc) {
    case 0x01:
      // A ping during a linger uses up one of its pings, and a ping during a stay is only counted;
      // the loader answers both kinds the same way.
      if (d->lingering && d->lingerLeft > 0) {
        --d->lingerLeft;
        ++d->counters.loaderPings;
      } else if (d->stayUntilNs > 0) {
        ++d->counters.loaderPings;
      }
      Put(r, {0x01, 0x01, d->product, 0xCC});
      return;
    case 0xEB:
      Put(r, {0x01, 0xEB, d->product});
      Append(r, reinterpret_cast<const uint8_t*>(d->bootModel.data()),
             std::min<size_t>(d->bootModel.size(), 32));
      return;
    case 0xEC:
      // Erasing sizes the flash to the target and fills it with 0xFF, or leaves it empty when no
      // target is given. It also clears the ready, halted and foreign flags, so a new transfer
      // starts over.
      d->flash.assign(target.given ? target.bytes.size() : 0, 0xFF);
      d->erased = true;
      d->ready = false;
      d->halted = false;
      d->flashForeign = false;
      d->chunkWrites = 0;
      d->lastAck = 0;
      Put(r, {0x01, 0xEC});
      // While this service has been heard no more than ecLate times, the answer waits ecLateMs.
      if (d->heardBy[0xEC] <= d->faults.ecLate) {
        r->delayNs = int64_t(d->faults.ecLateMs) * 1000000LL;
        ++d->counters.delayed;
      }
      return;
    case 0xEE:
      if (!d->erased) return Refuse(svc, r);
      // The first eeOther such requests get the erase answer (0xEC) instead of 0xED, and leave the
      // device not ready.
      if (d->heardBy[0xEE] <= d->faults.eeOther) {
        ++d->counters.otherEe;
        return Put(r, {0x01, 0xEC});
      }
      d->ready = true;
      Put(r, {0x01, 0xED});
      if (d->faults.eraseMs > 0) {
        r->delayNs = int64_t(d->faults.eraseMs) * 1000000LL;
        ++d->counters.delayed;
      }
      return;
    case 0xED: {
      // A chunk is octets 0..7 followed by q[7] data octets, with q[7] at least 1. E.g. 16 data
      // octets make n = 24.
      if (n < 8 || n != 8u + q[7] || q[7] == 0) return Refuse(svc, r);
      if (d->halted) return Put(r, {0x01, 0x8A});
      if (!d->ready) return Refuse(svc, r);
      uint32_t addr = (uint32_t(q[2]) << 24) | (uint32_t(q[3]) << 16) | (uint32_t(q[4]) << 8) | q[5];
      uint8_t len = q[7];
      ++d->chunkWrites;
      // On write number chunkError the device halts, and every later chunk gets 0x8A until the
      // next erase.
      if (d->faults.chunkError > 0 && d->chunkWrites == uint32_t(d->faults.chunkError)) {
        d->halted = true;
        ++d->counters.programmingErrors;
        return Put(r, {0x01, 0x8A});
      }
      // Data that would fall outside the target marks the flash as foreign, so DeviceFlashMatches
      // fails until the next erase.
      if (target.given && addr >= target.base && addr - target.base + len <= d->flash.size()) {
        std::memcpy(d->flash.data() + (addr - target.base), q + 8, len);
      } else if (target.given) {
        d->flashForeign = true;
      }
      ++d->counters.chunks;
      uint32_t ack = addr;
      // The ack normally echoes the chunk address. ackAhead reports addr + len, e.g. 0x1000 with
      // 64 octets acks 0x1040, and ackRepeat repeats the previous chunk's address.
      if (d->faults.ackAhead > 0 && d->chunkWrites == uint32_t(d->faults.ackAhead)) {
        ack = addr + len;
        ++d->counters.ackFaults;
      } else if (d->faults.ackRepeat > 0 && d->chunkWrites == uint32_t(d->faults.ackRepeat)) {
        ack = d->lastAck;
        ++d->counters.ackFaults;
      }
      d->lastAck = addr;
      Put(r, {0x01, 0xED, uint8_t(ack >> 24), uint8_t(ack >> 16), uint8_t(ack >> 8), uint8_t(ack)});
      return;
    }
    case 0xEF:
      Put(r, {0x01, 0xEF});
      if (d->loaderStayMs > 0) {
        // Its own time, not the pings, ends the stay: every EF meanwhile is
        // only answered. Any other flash restarts into the loader at once.
        if (d->stayUntilNs > 0) return;
        // A matching flash stays in the loader for loaderStayMs; DeviceAdvance reboots into the
        // application at stayUntilNs.
        if (DeviceFlashMatches(*d, target)) {
          d->stayUntilNs = nowNs + int64_t(d->loaderStayMs) * 1000000LL;
          return;
        }
        StartReboot(d, nowNs, true);
        return;
      }
      // Without a stay, the first closing request starts a linger of loaderPings pings. Once the
      // pings are used up, the next closing request reboots.
      if (!d->lingering && d->faults.loaderPings > 0) {
        d->lingering = true;  // stays for the pings that follow
        d->lingerLeft = d->faults.loaderPings;
        return;
      }
      if (d->lingering && d->lingerLeft > 0) return;
      StartReboot(d, nowNs, true);  // answers first, then restarts
      return;
    default:
      return Refuse(svc, r);
  }
}

void Damage(Device* d, uint32_t n, uint32_t ns, uint8_t svc, DeviceReply* r) {
  const DeviceFaults& f = d->faults;
  // Each damage kind is chosen on its own by the same request counts as the other faults.
  r->headerCrcBad = Picked(f.headerCrc, n, ns, svc);
  r->truncated = Picked(f.truncate, n, ns, svc);
  r->gapped = Picked(f.gap, n, ns, svc);
  r->noise = Picked(f.noise, n, ns, svc);
  if (r->headerCrcBad || r->truncated || r->gapped) ++d->counters.damaged;
  if (r->noise) ++d->counters.noise;
  if (f.jitterHighUs > 0) {
    // The jitter is spread evenly over low..high microseconds. E.g. low 100 and high 300 give span
    // 201 and an added delay of 100 to 300 µs.
    uint64_t span = uint64_t(f.jitterHighUs - f.jitterLowUs) + 1;
    r->delayNs += int64_t(f.jitterLowUs + PrngNext(&d->jitter) % span) * 1000;
  }
}

const Member* FindConst(const Device& d, uint8_t id) {
  for (const Member& m : d.members)
    if (SameKey(m, 1, 1, id)) return &m;
  return nullptr;
}

}  // namespace

const char* DeviceModeName(int mode) {
  switch (mode) {
    case MODE_APP: return "application";
    case MODE_LOADER: return "loader";
    case MODE_MODBUS: return "modbus";
    case MODE_REBOOTING: return "rebooting";
    default: return "unknown";
  }
}

// Loader bus address by product code: 32 for product 25, 16 for all others.
uint8_t BootAddressOf(uint8_t product) { return product == 25 ? 32 : 16; }
uint16_t ProtocolRegisterOf(uint8_t product) { return product == 23 ? 2832 : 2492; }

Member* DeviceFindMember(Device* d, uint8_t cls, uint8_t inst, uint8_t id) {
  for (Member& m : d->members)
    if (SameKey(m, cls, inst, id)) return &m;
  return nullptr;
}

// An existing key is overwritten in place. A new member is inserted at its sorted position, which
// the class and instance listings rely on.
void DeviceSetMember(Device* d, const Member& m) {
  if (Member* old = DeviceFindMember(d, m.cls, m.inst, m.id)) {
    *old = m;
    return;
  }
  auto at = std::lower_bound(d->members.begin(), d->members.end(), m, [](const Member& a, const Member& b) {
    if (a.cls != b.cls) return a.cls < b.cls;
    if (a.inst != b.inst) return a.inst < b.inst;
    return a.id < b.id;
  });
  d->members.insert(at, m);
}

void DeviceSetup(Device* d, const DeviceIdentity& id) {
  d->address = id.address;
  d->homeAddress = id.address;
  d->product = id.product;
  // Without a boot model given, the model is used with its digits turned to 'X', e.g. "ZC-200"
  // becomes "ZC-XXX".
  if (id.bootModel.empty()) {
    d->bootModel = id.model;
    for (char& c : d->bootModel)
      if (std::isdigit(static_cast<unsigned char>(c))) c = 'X';
  } else {
    d->bootModel = id.bootModel;
  }
  SetNumber(d, 1, 1, ID_PRODUCT, 1, id.product, true);
  SetNumber(d, 1, 1, ID_SOFTWARE, 3, id.softwareId, true);
  SetNumber(d, 1, 1, ID_RELEASE, 1, id.release, true);
  SetNumber(d, 1, 1, ID_PROTOTYPE, 1, id.prototype, true);
  SetNumber(d, 1, 1, ID_BUILD, 3, id.build, true);
  SetNumber(d, 1, 1, ID_SERIAL, 6, static_cast<int32_t>(id.serial), false, true);
  SetText(d, ID_MODEL, id.model);
  SetText(d, ID_NAME, id.name);
  SetNumber(d, 1, 1, ID_FINAL, 7, 0, false);
  SetNumber(d, 1, 1, ID_PROTECT, 3, 0, false);
  SetNumber(d, 16, 1, 9, 3, 0, true);
  // Stored as the user address, the bus address minus 15. Its reset value 1 is the factory address
  // 16.
  SetNumber(d, 17, 1, 1, 1, id.address - 15, false);
  DeviceFindMember(d, 17, 1, 1)->resetValue = MakeNumber(1, 1);
  SetNumber(d, 17, 1, 51, 7, 0, false);
  // A modbusStart fault puts the device in Modbus mode, which ignores MS/TP requests until
  // DeviceModbus switches it.
  d->mode = d->faults.modbusStart ? MODE_MODBUS : MODE_APP;
}

void DeviceAddDefaultSettings(Device* d) {
  auto add = [d](uint8_t c, uint8_t i, uint8_t id, TypedValue v, TypedValue reset, bool ro) {
    Member m;
    m.cls = c; m.inst = i; m.id = id;
    m.value = v;
    m.resetValue = reset;
    m.readOnly = ro;
    DeviceSetMember(d, m);
  };
  // A zone controller's few settings: set points, an offset, a name, flags.
  add(3, 1, 1, MakeNumber(3, 215), MakeNumber(3, 200), false);
  add(3, 1, 2, MakeNumber(4, static_cast<uint16_t>(-5)), MakeNumber(4, 0), false);
  add(3, 1, 7, MakeNumber(1, 3), MakeNumber(1, 3), true);
  add(3, 2, 1, MakeNumber(3, 180), MakeNumber(3, 200), false);
  add(3, 2, 7, MakeNumber(1, 1), MakeNumber(1, 1), true);
  // E.g. bus address 20 gives the name "Zone 5", reset to empty.
  add(4, 1, 1, MakeText("Zone " + std::to_string(d->address - 15)), MakeText(""), false);
  add(4, 1, 2, MakeNumber(7, 2), MakeNumber(7, 0), false);
  add(4, 1, 3, MakeNumber(6, 3600), MakeNumber(6, 600), false);
}

void DeviceRequest(Device* d, const FlashTarget& target, const uint8_t* req, uint16_t length,
                   bool expectReply, int64_t nowNs, DeviceReply* r) {
  *r = DeviceReply{};
  ++d->counters.requests;
  if (d->mode == MODE_REBOOTING || d->mode == MODE_MODBUS) {
    ++d->counters.ignored;
    return;
  }
  if (nowNs < d->silentUntilNs) {
    ++d->counters.ignored;
    ++d->counters.silenced;
    return;
  }
  if (length == 0) return;
  // With restoreDeaf, restore requests in the application are dropped before the heard counters
  // change.
  if (d->faults.restoreDeaf && d->mode == MODE_APP && length >= 2 && req[0] == 0x01 && req[1] == 0x0A) {
    ++d->counters.restoreUnanswered;  // neither carried out nor counted as heard
    return;
  }
  uint8_t svc = length >= 2 ? req[1] : 0x7F;
  uint32_t n = 0, ns = 0;
  // Only frames that expect a reply are counted; fault picks use these counts.
  if (expectReply) {
    n = ++d->heard;
    ns = ++d->heardBy[svc];
  }
  bool request = length >= 2 && req[0] == 0x01;
  // chunkRequests counts loader chunk requests only. The one numbered silentAtChunk starts
  // silentMs of silence, which the check above then applies.
  if (request && d->mode == MODE_LOADER && svc == 0xED && d->faults.silentAtChunk > 0 &&
      ++d->chunkRequests == d->faults.silentAtChunk) {
    d->silentUntilNs = nowNs + int64_t(d->faults.silentMs) * 1000000LL;  // a reboot, a loose wire
    ++d->counters.ignored;
    ++d->counters.silenced;
    return;
  }
  if (request && d->mode == MODE_APP && svc == 0x01 && d->silentPingsLeft > 0) {
    --d->silentPingsLeft;
    ++d->counters.pingsUnanswered;
    return;
  }
  if (Picked(d->faults.postpone, n, ns, svc)) {
    r->send = true;
    r->frameType = mstp::FRAME_REPLY_POSTPONED;
    ++d->counters.postponed;
    return;
  }
  if (Picked(d->faults.unexpected, n, ns, svc)) {
    Put(r, {0x01, 0x01});
    r->frameType = mstp::FRAME_BACNET_DATA_EXPECTING_REPLY;
    ++d->counters.unexpected;
    return;
  }
  if (!request) {
    if (expectReply) Refuse(length >= 2 ? req[1] : 0x7F, r);
  } else if (d->mode == MODE_LOADER) {
    LoaderRequest(d, target, req, length, nowNs, r);
  } else {
    AppRequest(d, req, length, expectReply, nowNs, r);
  }
  // Handlers may fill a reply for a frame that expects none; it is dropped here, before damage is
  // added.
  if (!expectReply) r->send = false;  // a frame that expects no reply gets none
  // 0xEB to 0xEF are normal service codes, so they do not count as refusals even though they are
  // 0x80 or above.
  if (r->send && r->length >= 2 && r->data[1] >= 0x80 && r->data[1] != 0xEC && r->data[1] != 0xED &&
      r->data[1] != 0xEB && r->data[1] != 0xEF)
    ++d->counters.refusals;
  if (r->send) Damage(d, n, ns, svc, r);
}

void DeviceMend(Device* d) {
  // Clears every fault setting together with the counters armed from them. A current reboot or
  // mode is kept.
  d->faults = DeviceFaults{};
  d->silentUntilNs = 0;
  // A loader that stays: the device restarts from it at its next look.
  if (d->mode == MODE_LOADER && d->stayUntilNs > 0) d->stayUntilNs = 1;
  d->silentPingsLeft = 0;
  d->settleLeft = 0;
  d->lingerLeft = 0;
}

uint32_t DeviceSerial(const Device& d) {
  const Member* m = FindConst(d, ID_SERIAL);
  return m ? static_cast<uint32_t>(ValueNumber(m->value)) : 0;
}

void DeviceRebootDone(Device* d, const FlashTarget& target) {
  // Only a loader exit whose flash matches returns to the application. A failed exit, or an entry,
  // lands in the loader at the product's boot address, not ready until the next erase and EE.
  if (d->exitingLoader && DeviceFlashMatches(*d, target)) {
    d->mode = MODE_APP;
    SetVersion(d, d->newRelease, d->newPrototype, d->newBuild);
    if (d->faults.settingsReset) ResetSettings(d);
    // Here the address written earlier through 17/1/1, or restored by ResetSettings, takes effect.
    d->address = d->homeAddress;
    if (d->faults.identityLost) {
      if (Member* m = DeviceFindMember(d, 1, 1, ID_MODEL)) {
        // An identity loss replaces each character of the model with 'X', keeping its length; an
        // empty model becomes "X".
        std::string x(ValueText(m->value).size(), 'X');
        m->value = MakeText(x.empty() ? "X" : x);
      }
    }
    d->unlocked = false;
    d->silentPingsLeft = d->faults.silentPings;
    if (d->faults.modbusAfterUpgrade) d->mode = MODE_MODBUS;
    ++d->counters.upgrades;
  } else {
    if (d->exitingLoader) ++d->counters.failedExits;
    d->mode = MODE_LOADER;
    d->address = BootAddressOf(d->product);
    d->ready = false;
  }
  d->exitingLoader = false;
}

int64_t DeviceAdvance(Device* d, const FlashTarget& target, int64_t nowNs) {
  // Each step starts at the moment the one before it was due, so a late
  // look does not stretch the next.
  if (d->mode == MODE_LOADER && d->stayUntilNs > 0 && nowNs >= d->stayUntilNs)
    StartReboot(d, d->stayUntilNs, true);
  if (d->mode == MODE_REBOOTING && nowNs >= d->rebootDoneNs) DeviceRebootDone(d, target);
  if (d->mode == MODE_LOADER && d->stayUntilNs > 0) return d->stayUntilNs;
  if (d->mode == MODE_REBOOTING) return d->rebootDoneNs;
  return INT64_MAX;
}

bool DeviceModbus(Device* d, const uint8_t f[8], uint8_t reply[8]) {
  // Only a Write Single Register (function 0x06) to unit 1 is handled, and only in Modbus mode.
  if (d->mode != MODE_MODBUS || f[0] != 1 || f[1] != 0x06) return false;
  ++d->counters.modbusRequests;
  std::memcpy(reply, f, 8);  // Write Single Register answers with its request
  uint16_t reg = static_cast<uint16_t>((f[2] << 8) | f[3]);
  uint16_t value = static_cast<uint16_t>((f[4] << 8) | f[5]);
  // The register depends on the product code; that register with value 1286 returns the device to
  // its application.
  if (reg == ProtocolRegisterOf(d->product) && value == 1286) d->mode = MODE_APP;
  return true;
}

bool DeviceFlashMatches(const Device& d, const FlashTarget& target) {
  if (!d.erased || d.flashForeign) return false;
  // Without a target, any chunk written since the erase counts as a match.
  if (!target.given) return d.counters.chunks > 0;
  return d.flash == target.bytes;
}

uint64_t DeviceSettingsDigest(const Device& d) {
  // FNV-1a over class, instance, id and value octets of the writable settings. The settle command
  // member 17/51 is skipped, so sending that command does not change the digest.
  uint64_t h = 0xcbf29ce484222325ULL;
  auto mix = [&h](uint8_t o) { h = (h ^ o) * 0x100000001b3ULL; };
  for (const Member& m : d.members) {
    if (m.cls == 1 || m.cls == 16 || m.readOnly) continue;
    if (m.cls == 17 && m.id == 51) continue;
    mix(m.cls); mix(m.inst); mix(m.id);
    for (uint8_t i = 0; i < m.value.size; ++i) mix(m.value.octets[i]);
  }
  return h;
}

std::string DeviceModel(const Device& d) {
  const Member* m = FindConst(d, ID_MODEL);
  return m ? ValueText(m->value) : std::string();
}

std::string DeviceVersion(const Device& d) {
  const Member* r = FindConst(d, ID_RELEASE);
  const Member* p = FindConst(d, ID_PROTOTYPE);
  const Member* b = FindConst(d, ID_BUILD);
  char text[32];
  // E.g. release 2, prototype 5 and build 7 give "2.05.07"; a missing member reads as 0.
  std::snprintf(text, sizeof text, "%d.%02d.%02d", int(r ? ValueNumber(r->value) : 0),
                int(p ? ValueNumber(p->value) : 0), int(b ? ValueNumber(b->value) : 0));
  return text;
}

}  // namespace sim
