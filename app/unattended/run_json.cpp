/*
 * Turns the plant run's report, its devices, its unopened ports, listed devices and bus-run status
 * lines into one-line JSON text and back, using nlohmann's ordered_json so keys keep their
 * insertion order. Writers build an object and print it through Put, which keeps everything on one
 * line and escapes DEL and C1 controls. Readers parse without exceptions and fill a struct field
 * by field through typed getters, which leave the default for a missing or mistyped key and clamp
 * integers into range. ReportText alone lays its text out by hand, splicing in device and port
 * lines already made.
 */
#include "app/unattended/run_json.h"

#include <cmath>
#include <cstdio>
#include <cstring>

#include <nlohmann/json.hpp>

namespace runjson {

namespace {

using Json = nlohmann::ordered_json;

// A scalar as the library writes it, invalid UTF-8 replaced rather than
// refused; beside the C0 controls the library escapes, DEL and the C1
// controls (U+0080..U+009F, which a terminal may take for commands) are
// escaped too. The library's text is valid UTF-8, where 0xC2 only ever
// begins a character.
void PutScalar(const Json& v, std::string& out) {
  // Indent -1 gives compact text, and ensure_ascii false keeps non-ASCII as UTF-8. The loop below
  // depends on that to find C1 controls as 0xC2 followed by 0x80..0x9F.
  const std::string text = v.dump(-1, ' ', false, Json::error_handler_t::replace);
  for (size_t i = 0; i < text.size(); ++i) {
    const unsigned char c = static_cast<unsigned char>(text[i]);
    const unsigned char next = i + 1 < text.size() ? static_cast<unsigned char>(text[i + 1]) : 0;
    char escaped[8];
    if (c == 0x7F) {
      out += "\\u007f";
    } else if (c == 0xC2 && next >= 0x80 && next <= 0x9F) {
      std::snprintf(escaped, sizeof escaped, "\\u%04x", next);
      out += escaped;
      ++i;
    } else {
      out += static_cast<char>(c);
    }
  }
}

// A value as the program writes it: objects and arrays on one line with
// ", " and ": " between their parts.
void Put(const Json& v, std::string& out) {
  if (v.is_object()) {
    out += '{';
    bool first = true;
    for (const auto& item : v.items()) {
      if (!first) out += ", ";
      first = false;
      // Keys go through PutScalar too, so they get the same quoting and escaping as string values.
      PutScalar(Json(item.key()), out);
      out += ": ";
      Put(item.value(), out);
    }
    out += '}';
  } else if (v.is_array()) {
    out += '[';
    bool first = true;
    for (const Json& x : v) {
      if (!first) out += ", ";
      first = false;
      Put(x, out);
    }
    out += ']';
  } else {
    PutScalar(v, out);
  }
}

std::string Line(const Json& v) {
  std::string out;
  Put(v, out);
  return out;
}

// Parsed without exceptions: a discarded value for anything that is no JSON.
Json Parse(std::string_view text) {
  // With no callback and exceptions off, a parse failure yields a discarded value. That value is
  // no object, so every reader's is_object check refuses it.
  return Json::parse(text.begin(), text.end(), nullptr, /*allow_exceptions=*/false);
}

// The readers take what is there and of the right type; a key missing or of
// another type leaves the default.
const Json* Member(const Json& o, const char* key) {
  const auto it = o.find(key);
  return it != o.end() ? &*it : nullptr;
}
std::string Str(const Json& o, const char* key) {
  const Json* v = Member(o, key);
  return v != nullptr && v->is_string() ? v->get<std::string>() : std::string();
}
int64_t Int(const Json& o, const char* key) {
  const Json* v = Member(o, key);
  if (v == nullptr) return 0;
  // Numbers above INT64_MAX are clamped rather than turned negative.
  if (v->is_number_unsigned()) {
    const uint64_t u = v->get<uint64_t>();
    return u > static_cast<uint64_t>(INT64_MAX) ? INT64_MAX : static_cast<int64_t>(u);
  }
  // Floats, strings and other types read as 0.
  return v->is_number_integer() ? v->get<int64_t>() : 0;
}
int SmallInt(const Json& o, const char* key) {
  const int64_t n = Int(o, key);
  // Clamped to int range; for example, 5000000000 becomes INT32_MAX.
  return n < INT32_MIN ? INT32_MIN : n > INT32_MAX ? INT32_MAX : static_cast<int>(n);
}
uint32_t Unsigned(const Json& o, const char* key) {
  const int64_t n = Int(o, key);
  // Negatives become 0, and values above UINT32_MAX become UINT32_MAX.
  return n < 0 ? 0 : n > static_cast<int64_t>(UINT32_MAX) ? UINT32_MAX : static_cast<uint32_t>(n);
}
bool Bool(const Json& o, const char* key) {
  const Json* v = Member(o, key);
  return v != nullptr && v->is_boolean() && v->get<bool>();
}
double Number(const Json& o, const char* key) {
  const Json* v = Member(o, key);
  // Any number, integer or float, reads as a double.
  return v != nullptr && v->is_number() ? v->get<double>() : 0.0;
}

Json DeviceObject(const ReportDevice& d) {
  Json o = Json::object();
  o["port"] = d.port;
  o["terminal"] = d.terminal;
  o["home_address"] = d.homeAddress;
  o["zone"] = d.zone;
  o["model"] = d.model;
  o["serial"] = d.serial;
  o["name"] = d.name;
  o["version_before"] = d.versionBefore;
  // A missing version after is written as null. DeviceFrom takes only a string here, so it reads
  // that null back as missing.
  o["version_after"] = d.versionAfter ? Json(*d.versionAfter) : Json(nullptr);
  o["target_version"] = d.targetVersion;
  o["backup_file"] = d.backupFile;
  o["outcome"] = d.outcome;
  o["failed_phase"] = d.failedPhase;
  o["started"] = d.started;
  o["ended"] = d.ended;
  Json phases = Json::object();
  // Phases keep the order of phaseMs, since ordered_json keeps insertion order.
  for (const auto& p : d.phaseMs) phases[p.first] = p.second;
  o["phase_ms"] = phases;
  // Three decimals, as a person compares them.
  o["chunk_requests_per_chunk"] = std::round(d.chunkRequestsPerChunk * 1000.0) / 1000.0;
  o["error"] = d.error;
  o["finish"] = d.finish;
  o["from_journal"] = d.fromJournal;
  return o;
}

bool DeviceFrom(const Json& o, ReportDevice* d) {
  if (!o.is_object()) return false;
  *d = {};
  d->port = Str(o, "port");
  d->terminal = Str(o, "terminal");
  d->homeAddress = SmallInt(o, "home_address");
  d->zone = SmallInt(o, "zone");
  d->model = Str(o, "model");
  d->serial = Unsigned(o, "serial");
  d->name = Str(o, "name");
  d->versionBefore = Str(o, "version_before");
  if (const Json* after = Member(o, "version_after"); after != nullptr && after->is_string())
    d->versionAfter = after->get<std::string>();
  d->targetVersion = Str(o, "target_version");
  d->backupFile = Str(o, "backup_file");
  d->outcome = Str(o, "outcome");
  d->failedPhase = Str(o, "failed_phase");
  d->started = Str(o, "started");
  d->ended = Str(o, "ended");
  // Read only when it is an object. A phase time that is not an unsigned integer reads as 0, and
  // each phase keeps its place.
  if (const Json* phases = Member(o, "phase_ms"); phases != nullptr && phases->is_object())
    for (const auto& item : phases->items())
      d->phaseMs.emplace_back(item.key(), item.value().is_number_unsigned()
                                              ? static_cast<uint32_t>(item.value().get<uint64_t>())
                                              : 0u);
  d->chunkRequestsPerChunk = Number(o, "chunk_requests_per_chunk");
  d->error = Str(o, "error");
  d->finish = Str(o, "finish");
  d->fromJournal = Bool(o, "from_journal");
  return true;
}

Json UnopenedObject(const UnopenedPort& p) {
  Json o = Json::object();
  o["port"] = p.port;
  o["reason"] = p.reason;
  return o;
}

bool UnopenedFrom(const Json& o, UnopenedPort* p) {
  if (!o.is_object()) return false;
  p->port = Str(o, "port");
  p->reason = Str(o, "reason");
  return true;
}

const char* KindName(StatusLine::Kind kind) {
  switch (kind) {
    case StatusLine::DEVICE: return "device";
    case StatusLine::PROGRESS: return "progress";
    case StatusLine::UNOPENED: return "unopened";
    // Any other kind, MESSAGE included, is written as "error", which ReadStatusLine maps back to
    // MESSAGE.
    default: return "error";
  }
}

}  // namespace

std::string FixedText(const char* text, size_t size) {
  if (text == nullptr) return {};
  // The text ends at the first NUL within size bytes, or at size if there is none, so a fixed
  // buffer without a terminator is read only up to size.
  const void* end = std::memchr(text, '\0', size);
  return std::string(text, end != nullptr ? static_cast<const char*>(end) - text : size);
}

std::string DeviceText(const ReportDevice& device) { return Line(DeviceObject(device)); }

bool ReadDevice(std::string_view text, ReportDevice* device) {
  return DeviceFrom(Parse(text), device);
}

bool ObjectLine(std::string_view text, std::string* line) {
  const Json o = Parse(text);
  // Reprints any JSON object in the program's one-line form. Anything else is refused and leaves
  // *line as it was.
  if (!o.is_object()) return false;
  *line = Line(o);
  return true;
}

std::string UnopenedPortText(const UnopenedPort& port) { return Line(UnopenedObject(port)); }

bool ReadUnopenedPort(std::string_view text, UnopenedPort* port) {
  return UnopenedFrom(Parse(text), port);
}

std::string ReportText(const ReportHead& head, const std::vector<std::string>& devices,
                       const std::vector<std::string>& unopened) {
  // The head's parts, then each device and each port on a line of its own,
  // so that a person and a line-minded tool both read it.
  auto text = [](const std::string& s) { return Line(Json(s)); };
  // Head strings go through Line so they are quoted and escaped like any other value.
  std::string out = "{\"program\": " + text(head.program) + ", \"host\": " + text(head.host) +
                    ", \"run_id\": " + text(head.runId) + ",\n \"packages\": [";
  for (size_t i = 0; i < head.packages.size(); ++i) {
    const ReportPackage& p = head.packages[i];
    Json o = Json::object();
    o["product"] = p.product;
    o["version"] = p.version;
    o["sha256"] = p.sha256;
    out += (i == 0 ? "" : ", ") + Line(o);
  }
  out += "],\n \"started\": " + text(head.started) + ", \"ended\": " + text(head.ended) +
         ",\n \"devices\": [";
  // Each device line is the caller's text as it stands, placed after a newline and two spaces.
  for (size_t i = 0; i < devices.size(); ++i) out += (i == 0 ? "\n  " : ",\n  ") + devices[i];
  // An empty list closes on the same line; a filled one closes on a line of its own.
  out += devices.empty() ? "],\n \"unopened_ports\": [" : "\n ],\n \"unopened_ports\": [";
  for (size_t i = 0; i < unopened.size(); ++i) out += (i == 0 ? "\n  " : ",\n  ") + unopened[i];
  out += unopened.empty() ? "]}\n" : "\n ]}\n";
  return out;
}

bool ReadReport(std::string_view text, Report* report) {
  const Json o = Parse(text);
  // Anything but an object is refused before *report is touched.
  if (!o.is_object()) return false;
  *report = {};
  ReportHead& h = report->head;
  h.program = Str(o, "program");
  h.host = Str(o, "host");
  h.runId = Str(o, "run_id");
  h.started = Str(o, "started");
  h.ended = Str(o, "ended");
  // Package entries that are not objects are skipped rather than failing the report.
  if (const Json* packages = Member(o, "packages"); packages != nullptr && packages->is_array())
    for (const Json& p : *packages)
      if (p.is_object()) h.packages.push_back({SmallInt(p, "product"), Str(p, "version"), Str(p, "sha256")});
  const Json* devices = Member(o, "devices");
  const Json* unopened = Member(o, "unopened_ports");
  // Both lists must be present as arrays, or the whole report is refused. A missing head part only
  // leaves an empty string.
  if (devices == nullptr || !devices->is_array() || unopened == nullptr || !unopened->is_array())
    return false;
  for (const Json& d : *devices) {
    ReportDevice device;
    // One device entry that is not an object fails the whole read, with the report left partly
    // filled.
    if (!DeviceFrom(d, &device)) return false;
    report->devices.push_back(std::move(device));
  }
  for (const Json& u : *unopened) {
    UnopenedPort port;
    if (!UnopenedFrom(u, &port)) return false;
    report->unopened.push_back(std::move(port));
  }
  return true;
}

std::string ListedDeviceText(const ListedDevice& d) {
  Json o = Json::object();
  o["port"] = d.port;
  o["terminal"] = d.terminal;
  o["address"] = d.address;
  o["zone"] = d.zone;
  o["home_address"] = d.homeAddress;
  o["product"] = d.product;
  o["model"] = d.model;
  o["name"] = d.name;
  o["serial"] = d.serial;
  o["version"] = d.version;
  o["mode"] = d.mode;
  o["eligible"] = d.eligible;
  o["needs_upgrade"] = d.needsUpgrade;
  o["interrupted"] = d.interrupted;
  return Line(o);
}

bool ReadListedDevice(std::string_view text, ListedDevice* d) {
  const Json o = Parse(text);
  if (!o.is_object()) return false;
  *d = {};
  d->port = Str(o, "port");
  d->terminal = Str(o, "terminal");
  d->address = SmallInt(o, "address");
  d->zone = SmallInt(o, "zone");
  d->homeAddress = SmallInt(o, "home_address");
  d->product = SmallInt(o, "product");
  d->model = Str(o, "model");
  d->name = Str(o, "name");
  d->serial = Unsigned(o, "serial");
  d->version = Str(o, "version");
  d->mode = Str(o, "mode");
  d->eligible = Bool(o, "eligible");
  d->needsUpgrade = Bool(o, "needs_upgrade");
  d->interrupted = Bool(o, "interrupted");
  return true;
}

std::string StatusLineText(const StatusLine& s) {
  Json o = Json::object();
  o["kind"] = KindName(s.kind);
  switch (s.kind) {
    case StatusLine::DEVICE: {
      o["verdict"] = s.verdict;
      o["line"] = s.line;
      // The device text is parsed again so it nests as an object rather than a string. Text that
      // is no object nests as {}.
      Json device = Parse(s.device);
      o["device"] = device.is_object() ? device : Json::object();
      break;
    }
    case StatusLine::PROGRESS:
      o["zone"] = s.zone;
      o["n"] = s.n;
      o["m"] = s.m;
      o["phase"] = s.phase;
      o["percent"] = s.percent;
      o["name"] = s.name;
      break;
    default: o["text"] = s.text; break;
  }
  return Line(o);
}

bool ReadStatusLine(std::string_view text, StatusLine* s) {
  const Json o = Parse(text);
  if (!o.is_object()) return false;
  *s = {};
  const std::string kind = Str(o, "kind");
  if (kind == "device") {
    const Json* device = Member(o, "device");
    // A device line without a device object is refused.
    if (device == nullptr || !device->is_object()) return false;
    s->kind = StatusLine::DEVICE;
    s->verdict = SmallInt(o, "verdict");
    s->line = Str(o, "line");
    // The device is kept as one-line text, the form DeviceText gives and ReadDevice takes.
    s->device = Line(*device);
  } else if (kind == "progress") {
    s->kind = StatusLine::PROGRESS;
    s->zone = SmallInt(o, "zone");
    s->n = SmallInt(o, "n");
    s->m = SmallInt(o, "m");
    s->phase = Str(o, "phase");
    s->percent = SmallInt(o, "percent");
    s->name = Str(o, "name");
  } else if (kind == "unopened" || kind == "error") {
    s->kind = kind == "unopened" ? StatusLine::UNOPENED : StatusLine::MESSAGE;
    s->text = Str(o, "text");
  } else {
    // A missing or unknown kind refuses the line.
    return false;
  }
  return true;
}

}  // namespace runjson
