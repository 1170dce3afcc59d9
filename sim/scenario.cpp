/*
 * Turns scenario files and option strings into BusOptions and DeviceDescription values.
 * LoadScenario reads a file line by line, splits each line into words with Words, and dispatches
 * on the first word. Bus words go through ApplyBusKey, while device and fault words go through
 * ApplyDeviceKey into the most recently started device. Member lines build a Member with
 * ParseValueLiteral. ParseDeviceList and ParseFaultList take the same device keys as one
 * comma-separated string. Each parser stops at the first bad item and reports it through the error
 * string, and items applied before that item stay applied.
 */
#include "sim/scenario.h"

#include <cstdio>
#include <cstdlib>
#include <fstream>

namespace sim {

namespace {

// Parses the whole string as an integer in lo..hi. Base 0 lets strtoll take decimal, 0x hex or
// leading-0 octal. Any characters after the digits reject it, and *out is written only on success.
bool Number(const std::string& s, int64_t lo, int64_t hi, int64_t* out) {
  if (s.empty()) return false;
  char* end = nullptr;
  long long v = std::strtoll(s.c_str(), &end, 0);
  if (*end != 0 || v < lo || v > hi) return false;
  *out = v;
  return true;
}

// Accepts a rate 0..1. The negated range test also rejects NaN, because every comparison with NaN
// is false.
bool Rate(const std::string& s, double* out) {
  char* end = nullptr;
  double v = std::strtod(s.c_str(), &end);
  if (s.empty() || *end != 0 || !(v >= 0.0 && v <= 1.0)) return false;
  *out = v;
  return true;
}

// Splits a line into words; double quotes group, '#' outside quotes ends it.
bool Words(const std::string& line, std::vector<std::string>* words) {
  std::string w;
  bool inWord = false, quoted = false;
  for (char c : line) {
    if (quoted) {
      if (c == '"') quoted = false;
      else w += c;
      continue;
    }
    if (c == '#') break;
    // A quote starts or continues a word, so "" yields an empty word and ab"c d"e yields the
    // single word abc de.
    if (c == '"') { quoted = true; inWord = true; continue; }
    // Space, tab and carriage return end a word; counting the carriage return lets lines with CRLF
    // endings split the same way.
    if (c == ' ' || c == '\t' || c == '\r') {
      if (inWord) words->push_back(w);
      w.clear();
      inWord = false;
      continue;
    }
    w += c;
    inWord = true;
  }
  if (inWord) words->push_back(w);
  // False when the line ends inside a quote; the words gathered so far are still in *words.
  return !quoted;
}

// Splits at the first '=', so a=b=c gives key a and value b=c. With no '=', the whole word is the
// key, the value is empty and *has is false.
void SplitKey(const std::string& word, std::string* key, std::string* value, bool* has) {
  size_t eq = word.find('=');
  *has = eq != std::string::npos;
  *key = *has ? word.substr(0, eq) : word;
  *value = *has ? word.substr(eq + 1) : std::string();
}

// Parses comma-separated master addresses 0..127 and appends them to *out. An empty string or an
// empty item, as in "3,,5" or a trailing comma, fails, and the items before the bad one are
// already appended.
bool MasterList(const std::string& s, std::vector<uint8_t>* out) {
  size_t at = 0;
  while (at <= s.size()) {
    size_t comma = s.find(',', at);
    std::string item = s.substr(at, comma == std::string::npos ? std::string::npos : comma - at);
    int64_t v;
    if (!Number(item, 0, 127, &v)) return false;
    out->push_back(static_cast<uint8_t>(v));
    if (comma == std::string::npos) break;
    at = comma + 1;
  }
  return true;
}

// "N", "N-M", each optionally followed by "@SS", a service code in hex.
bool Pick(const std::string& s, RequestPick* out) {
  std::string range = s;
  int service = -1;
  size_t at = s.find('@');
  if (at != std::string::npos) {
    range = s.substr(0, at);
    std::string code = s.substr(at + 1);
    char* end = nullptr;
    long v = std::strtol(code.c_str(), &end, 16);
    if (code.empty() || *end != 0 || v < 0 || v > 255) return false;
    service = int(v);
  }
  int64_t first = 0, last = 0;
  // Without a dash, N picks just N. With a dash, M's lower bound is first, so "9-5" fails while
  // "5-9@0A" gives first 5, last 9 and service 10. Without '@', the service stays -1.
  size_t dash = range.find('-');
  if (dash == std::string::npos) {
    if (!Number(range, 1, 0xFFFFFFFFLL, &first)) return false;
    last = first;
  } else if (!Number(range.substr(0, dash), 1, 0xFFFFFFFFLL, &first) ||
             !Number(range.substr(dash + 1), first, 0xFFFFFFFFLL, &last)) {
    return false;
  }
  out->first = uint32_t(first);
  out->last = uint32_t(last);
  out->service = service;
  return true;
}

// Milliseconds with a fraction, to whole microseconds.
bool Micros(const std::string& s, uint32_t* us) {
  char* end = nullptr;
  double v = std::strtod(s.c_str(), &end);
  // Rounds to the nearest microsecond: "1.25" gives 1250 and "0.0004" gives 0. The 60000 ms cap
  // keeps the product within uint32_t.
  if (s.empty() || *end != 0 || !(v >= 0.0 && v <= 60000.0)) return false;
  *us = uint32_t(v * 1000.0 + 0.5);
  return true;
}

}  // namespace

// Reads R.P.B. sscanf returns 4 when any character follows the build, so requiring exactly 3
// rejects trailing text such as "2.0.13x". The outputs change only when all three numbers fit.
bool ParseVersion(const std::string& text, uint8_t* release, uint8_t* prototype, uint16_t* build) {
  unsigned r, p, b;
  char tail;
  if (std::sscanf(text.c_str(), "%u.%u.%u%c", &r, &p, &b, &tail) != 3) return false;
  if (r > 255 || p > 255 || b > 65535) return false;
  *release = uint8_t(r);
  *prototype = uint8_t(p);
  *build = uint16_t(b);
  return true;
}

// Sets one field of *desc from key and value after checking its range. On a bad value the field is
// left as it was, and *error gives the key, the value and what was expected. hasValue is false for
// a bare word with no '='.
bool ApplyDeviceKey(DeviceDescription* desc, const std::string& key, const std::string& value,
                    bool hasValue, std::string* error) {
  int64_t n = 0;
  DeviceIdentity& id = desc->identity;
  DeviceFaults& f = desc->faults;
  auto bad = [&](const char* what) {
    *error = "bad " + key + " '" + value + "': " + what;
    return false;
  };
  auto flag = [&](bool* out) {
    // A bare key switches the flag on. "key=" with an empty value matches neither list and fails.
    if (!hasValue || value == "yes" || value == "1" || value == "on") { *out = true; return true; }
    if (value == "no" || value == "0" || value == "off") { *out = false; return true; }
    return bad("yes or no");
  };
  if (key == "address") {
    if (!Number(value, 1, 254, &n)) return bad("an address 1..254");
    id.address = uint8_t(n);
  } else if (key == "product") {
    if (!Number(value, 0, 255, &n)) return bad("0..255");
    id.product = uint8_t(n);
  } else if (key == "software") {
    if (!Number(value, 0, 65535, &n)) return bad("0..65535");
    id.softwareId = uint16_t(n);
  } else if (key == "version") {
    if (!ParseVersion(value, &id.release, &id.prototype, &id.build)) return bad("R.P.B");
  } else if (key == "new-version") {
    if (!ParseVersion(value, &desc->newRelease, &desc->newPrototype, &desc->newBuild))
      return bad("R.P.B");
    desc->newVersionGiven = true;
  } else if (key == "serial") {
    // The serial also accepts negative numbers, which wrap: -1 is stored as 0xFFFFFFFF.
    if (!Number(value, -2147483648LL, 4294967295LL, &n)) return bad("a 32-bit number");
    id.serial = uint32_t(n);
  } else if (key == "model") {
    if (value.size() > 32) return bad("at most 32 characters");
    id.model = value;
  } else if (key == "name") {
    if (value.size() > 34) return bad("at most 34 characters");
    id.name = value;
  } else if (key == "boot-model") {
    if (value.size() > 32) return bad("at most 32 characters");
    id.bootModel = value;
  } else if (key == "reboot-ms") {
    if (!Number(value, 0, 600000, &n)) return bad("0..600000");
    desc->rebootMs = uint32_t(n);
  } else if (key == "loader-start-ms") {
    if (!Number(value, 0, 600000, &n)) return bad("milliseconds 0..600000");
    desc->loaderStartMs = int32_t(n);
  } else if (key == "loader-stay-ms") {
    if (!Number(value, 0, 600000, &n)) return bad("milliseconds 0..600000");
    desc->loaderStayMs = uint32_t(n);
  } else if (key == "turnaround-ms") {
    uint32_t us = 0;
    // Micros already caps the value at 60000 ms; this narrows it to 10000 ms, that is 10000000
    // microseconds.
    if (!Micros(value, &us) || us > 10000000) return bad("milliseconds 0..10000, fractions allowed");
    desc->turnaroundUs = us;
  } else if (key == "defaults") {
    return flag(&desc->defaults);
  } else if (key == "settings-reset") {
    return flag(&f.settingsReset);
  } else if (key == "identity-lost") {
    return flag(&f.identityLost);
  } else if (key == "modbus") {
    return flag(&f.modbusStart);
  } else if (key == "settle-reads") {
    if (!Number(value, 0, 1000, &n)) return bad("0..1000");
    f.settleReads = int(n);
  } else if (key == "chunk-error" || key == "ack-ahead" || key == "ack-repeat") {
    // The conditional below chooses which of the three counters receives the number, so one range
    // check serves all three keys.
    if (!Number(value, 0, 1000000, &n)) return bad("a chunk write number");
    (key == "chunk-error" ? f.chunkError : key == "ack-ahead" ? f.ackAhead : f.ackRepeat) = int(n);
  } else if (key == "modbus-after-upgrade") {
    return flag(&f.modbusAfterUpgrade);
  } else if (key == "restore-deaf") {
    return flag(&f.restoreDeaf);
  } else if (key == "silent-at-chunk" || key == "loader-pings" || key == "silent-pings" ||
             key == "final-refused" || key == "ee-other" || key == "ec-late" || key == "noise-octets") {
    // noise-octets is limited to 0..64; the other counters in this group take 0..1000000.
    if (!Number(value, 0, key == "noise-octets" ? 64 : 1000000, &n))
      return bad(key == "noise-octets" ? "0..64" : "a count 0..1000000");
    uint32_t* field = key == "silent-at-chunk" ? &f.silentAtChunk
                      : key == "loader-pings"  ? &f.loaderPings
                      : key == "silent-pings"  ? &f.silentPings
                      : key == "final-refused" ? &f.finalRefused
                      : key == "ee-other"      ? &f.eeOther
                      : key == "ec-late"       ? &f.ecLate
                                               : &f.noiseOctets;
    *field = uint32_t(n);
  } else if (key == "silent-ms" || key == "ec-late-ms" || key == "erase-ms" || key == "gap-ms") {
    if (!Number(value, 0, 600000, &n)) return bad("milliseconds 0..600000");
    uint32_t* field = key == "silent-ms"    ? &f.silentMs
                      : key == "ec-late-ms" ? &f.ecLateMs
                      : key == "erase-ms"   ? &f.eraseMs
                                            : &f.gapMs;
    *field = uint32_t(n);
  } else if (key == "postpone" || key == "unexpected" || key == "header-crc" || key == "truncate" ||
             key == "gap" || key == "noise") {
    RequestPick* pick = key == "postpone"     ? &f.postpone
                        : key == "unexpected" ? &f.unexpected
                        : key == "header-crc" ? &f.headerCrc
                        : key == "truncate"   ? &f.truncate
                        : key == "gap"        ? &f.gap
                                              : &f.noise;
    if (!Pick(value, pick)) return bad("N or N-M, optionally @SS (a service code in hex)");
  } else if (key == "jitter-ms") {
    // A single value sets only the maximum and leaves the minimum at 0. "2-5" gives 2000..5000
    // microseconds, and "5-2" fails because lo exceeds hi.
    size_t dash = value.find('-');
    uint32_t lo = 0, hi = 0;
    bool ok = dash == std::string::npos ? Micros(value, &hi)
                                        : Micros(value.substr(0, dash), &lo) && Micros(value.substr(dash + 1), &hi);
    if (!ok || lo > hi) return bad("MAX or MIN-MAX in milliseconds");
    f.jitterLowUs = lo;
    f.jitterHighUs = hi;
  } else if (key == "drop-rate") {
    if (!Rate(value, &f.dropRate)) return bad("a rate 0..1");
  } else if (key == "corrupt-rate") {
    if (!Rate(value, &f.corruptRate)) return bad("a rate 0..1");
  } else {
    *error = "unknown device key '" + key + "'";
    return false;
  }
  return true;
}

namespace {

// Lists the keys that say who a device is rather than how it times or faults; ParseFaultList
// refuses these.
bool IsIdentityKey(const std::string& key) {
  static const char* const kIdentity[] = {"address", "product", "software", "version", "serial",
                                          "model",   "name",    "boot-model", "new-version", "defaults"};
  for (const char* k : kIdentity)
    if (key == k) return true;
  return false;
}

// Walks a comma-separated key=value list. Empty items, such as those from ",," or "=5", are
// skipped because their key is empty. With faultsOnly set, an identity key is refused before it is
// applied, but earlier items in the list have already changed *desc.
bool ParseKeys(const std::string& text, bool faultsOnly, DeviceDescription* desc, std::string* error) {
  size_t at = 0;
  while (at < text.size()) {
    size_t comma = text.find(',', at);
    std::string item = text.substr(at, comma == std::string::npos ? std::string::npos : comma - at);
    std::string key, value;
    bool has;
    SplitKey(item, &key, &value, &has);
    if (faultsOnly && IsIdentityKey(key)) {
      *error = "'" + key + "' is not a fault";
      return false;
    }
    if (!key.empty() && !ApplyDeviceKey(desc, key, value, has, error)) return false;
    if (comma == std::string::npos) break;
    at = comma + 1;
  }
  return true;
}

}  // namespace

bool ParseDeviceList(const std::string& text, DeviceDescription* desc, std::string* error) {
  return ParseKeys(text, false, desc, error);
}

bool ParseFaultList(const std::string& text, DeviceDescription* desc, std::string* error) {
  return ParseKeys(text, true, desc, error);
}

// Sets one bus setting from its option name. A bad value gives a message that names only the key
// and the value.
bool ApplyBusKey(BusOptions* bus, const std::string& key, const std::string& value,
                 std::string* error) {
  int64_t n = 0;
  double d = 0;
  char* end = nullptr;
  auto bad = [&]() {
    *error = "bad value for " + key + ": '" + value + "'";
    return false;
  };
  if (key == "baud") {
    if (!Number(value, 300, 4000000, &n)) return bad();
    bus->baud = uint32_t(n);
  } else if (key == "turnaround") {
    d = std::strtod(value.c_str(), &end);
    if (value.empty() || *end != 0 || d < 0 || d > 10000) return bad();
    bus->turnaroundMs = d;
  } else if (key == "fast") {
    // Any value other than empty, yes, 1 or on turns fast off rather than failing.
    bus->fast = value.empty() || value == "yes" || value == "1" || value == "on";
  } else if (key == "image") {
    bus->imagePath = value;
  } else if (key == "image-base") {
    if (!Number(value, 0, 0xFFFFFFFFLL, &n)) return bad();
    bus->imageBase = uint32_t(n);
  } else if (key == "new-version") {
    if (!ParseVersion(value, &bus->newRelease, &bus->newPrototype, &bus->newBuild)) return bad();
  } else if (key == "master") {
    // Appends to any masters already listed, so repeated master words accumulate.
    if (!MasterList(value, &bus->masters)) return bad();
  } else if (key == "max-master") {
    if (!Number(value, 1, 127, &n)) return bad();
    bus->maxMaster = uint8_t(n);
  } else if (key == "token-hold") {
    d = std::strtod(value.c_str(), &end);
    if (value.empty() || *end != 0 || d < 0 || d > 1000) return bad();
    bus->tokenHoldMs = d;
  } else if (key == "poll-every") {
    if (!Number(value, 1, 10000, &n)) return bad();
    bus->pollEvery = int(n);
  } else if (key == "rng-start") {
    char* e2 = nullptr;
    unsigned long long v = std::strtoull(value.c_str(), &e2, 0);
    if (value.empty() || *e2 != 0) return bad();
    bus->rngStart = v;
  } else {
    *error = "unknown bus key '" + key + "'";
    return false;
  }
  return true;
}

// current always points at the last device started, so fault and member lines attach to it. fail
// prefixes each error with the path and the 1-based line number.
bool LoadScenario(const char* path, BusOptions* bus, std::string* error) {
  std::ifstream in(path);
  if (!in) {
    *error = std::string(path) + ": cannot open";
    return false;
  }
  std::string line;
  int lineNo = 0;
  DeviceDescription* current = nullptr;
  auto fail = [&](const std::string& why) {
    *error = std::string(path) + ":" + std::to_string(lineNo) + ": " + why;
    return false;
  };
  while (std::getline(in, line)) {
    ++lineNo;
    // Lines longer than 4096 characters are rejected before they are split into words.
    if (line.size() > 4096) return fail("line too long");
    std::vector<std::string> w;
    if (!Words(line, &w)) return fail("unclosed quote");
    if (w.empty()) continue;
    std::string why;
    if (w[0] == "bus") {
      for (size_t i = 1; i < w.size(); ++i) {
        std::string key, value;
        bool has;
        SplitKey(w[i], &key, &value, &has);
        // An image named in a scenario is found beside the scenario file.
        if (key == "image" && !value.empty() && value[0] != '/') {
          // For example, scenario tests/a.scn with image=fw.bin gives tests/fw.bin, and a scenario
          // path with no slash gives ./fw.bin. Only a leading '/' counts as absolute.
          std::string dir = path;
          size_t slash = dir.rfind('/');
          value = (slash == std::string::npos ? std::string(".") : dir.substr(0, slash)) + "/" + value;
        }
        if (!ApplyBusKey(bus, key, value, &why)) return fail(why);
      }
    } else if (w[0] == "device") {
      bus->devices.emplace_back();
      // current is taken again after each emplace_back because growing the vector can move earlier
      // devices. Only device lines add to the vector, so the pointer stays valid until the next
      // one.
      current = &bus->devices.back();
      for (size_t i = 1; i < w.size(); ++i) {
        std::string key, value;
        bool has;
        SplitKey(w[i], &key, &value, &has);
        if (!ApplyDeviceKey(current, key, value, has, &why)) return fail(why);
      }
    } else if (w[0] == "fault") {
      // Fault lines accept every device key, identity keys included, unlike ParseFaultList.
      if (!current) return fail("fault before any device");
      for (size_t i = 1; i < w.size(); ++i) {
        std::string key, value;
        bool has;
        SplitKey(w[i], &key, &value, &has);
        if (!ApplyDeviceKey(current, key, value, has, &why)) return fail(why);
      }
    } else if (w[0] == "member") {
      if (!current) return fail("member before any device");
      // The keyword, C.I.M, type and value are required. Any later words are ro and reset=VALUE,
      // in any order.
      if (w.size() < 4) return fail("member C.I.M TYPE VALUE [reset=VALUE] [ro]");
      unsigned c, i, m;
      char tail;
      // Class, instance and member must each be 0..255, and nothing may follow the third number.
      if (std::sscanf(w[1].c_str(), "%u.%u.%u%c", &c, &i, &m, &tail) != 3 || c > 255 || i > 255 ||
          m > 255)
        return fail("member key '" + w[1] + "' is not C.I.M");
      Member mem;
      mem.cls = uint8_t(c);
      mem.inst = uint8_t(i);
      mem.id = uint8_t(m);
      if (!ParseValueLiteral(w[2], w[3], &mem.value, &why)) return fail(why);
      mem.resetValue = ValueZeroOf(mem.value);  // a reset clears it unless told otherwise
      for (size_t k = 4; k < w.size(); ++k) {
        if (w[k] == "ro") {
          mem.readOnly = true;
        } else if (w[k].rfind("reset=", 0) == 0) {
          // The reset value is parsed with the member's own type name, so it always has the same
          // type as the value.
          if (!ParseValueLiteral(w[2], w[k].substr(6), &mem.resetValue, &why)) return fail(why);
        } else {
          return fail("unknown member word '" + w[k] + "'");
        }
      }
      current->members.push_back(mem);
    } else {
      return fail("unknown statement '" + w[0] + "'");
    }
  }
  return true;
}

}  // namespace sim
