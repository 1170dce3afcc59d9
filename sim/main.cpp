// bussim: a simulated RS-485 bus with controllers on it, for trials, demos
// and tests of flashloader.
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "sim/bus.h"

namespace {

volatile int gStop = 0;
volatile int gReport = 0;
volatile int gMove = 0;

// Set up with sigaction for SIGINT, SIGTERM, SIGHUP, SIGUSR1 and SIGUSR2. SIGUSR1 asks for a state
// report, SIGUSR2 for a line move, and each of the other three asks the loop to stop. The handler
// only stores 1 and never counts, so two SIGUSR2 that arrive before the loop looks at gMove leave
// one request, not two.
void OnSignal(int sig) {
  if (sig == SIGUSR1) gReport = 1;
  else if (sig == SIGUSR2) gMove = 1;
  else gStop = 1;
}

// Printed on standard output by --help. It and --version are the only writes to standard output,
// so a caller can keep stdout for itself.
const char kHelp[] =
    "usage: bussim [options]\n"
    "\n"
    "The line:\n"
    "  --link PATH          publish the bus (a pty's slave side) as a symlink at PATH\n"
    "  --device PATH        use a real serial device instead of a pty\n"
    "  --baud N             speed of the native bus (default 38400): the line's speed\n"
    "                       at start, the wire timing, and the only speed (8N1) at\n"
    "                       which the stations hear it, however the sender set it\n"
    "                       (a speed code or an exact rate)\n"
    "  --turnaround MS      device reply turnaround in ms (default 1); a device's own\n"
    "                       turnaround-ms overrides it\n"
    "  --fast               no wire pacing and no --turnaround; a device's own\n"
    "                       turnaround-ms still holds (it models the device, not the wire)\n"
    "\n"
    "Devices:\n"
    "  --scenario FILE      read bus settings and devices from FILE (format below)\n"
    "  --add-device KEYS    add a device: comma-separated key=value device keys\n"
    "  --fault ADDR:KEYS    give device keys (faults) to every device named so far\n"
    "                       whose address is ADDR, e.g. --fault 17:postpone=3@ED\n"
    "  --image FILE         firmware image (Intel HEX, or raw binary at --image-base)\n"
    "                       the flash must equal for a device to leave its loader\n"
    "  --image-base ADDR    load address of a raw binary image (default 0x2000)\n"
    "  --new-version R.P.B  version a device runs after a good upgrade (default 2.00.13)\n"
    "\n"
    "Token ring:\n"
    "  --master LIST        simulated master stations, e.g. 0,1,2 (repeatable)\n"
    "  --max-master N       highest station the masters poll (default 15)\n"
    "  --token-hold MS      time a simulated master keeps the token (default 1)\n"
    "  --poll-every N       tokens a master passes between polls for a new master\n"
    "                       (default 50, Npoll of the standard; 1: after every token)\n"
    "\n"
    "Control while running:\n"
    "  --control PATH       make a named pipe at PATH (removed at exit) and carry out\n"
    "                       the commands written to it, one a line:\n"
    "  move                 the line moves to a new pty, as an adapter that comes\n"
    "                       back under a new number: the old terminal is hung up,\n"
    "                       then the --link symlink is pointed at the new one in one\n"
    "                       rename. The devices go on as they were (mode, flash,\n"
    "                       settings, address, faults, timers); octets and late\n"
    "                       replies on their way to the old terminal are lost\n"
    "  lose MS              the line loses every octet, either way, for MS ms\n"
    "                       (at most 600000): a cable pulled for that long\n"
    "  fault SEL:KEYS       give device keys (timing and faults, as --fault) to the\n"
    "                       devices SEL chooses; counts run from the device's start\n"
    "  mend SEL             take every fault from the devices SEL chooses: a silence\n"
    "                       ends at once, a stay in the loader (loader-stay-ms)\n"
    "                       ends at once, drop and corrupt rates are 0, pings held\n"
    "                       back are answered; mode, flash, settings and timing stay\n"
    "  SEL is ADDR (where the device answers now: the boot address for one in its\n"
    "  loader), home=ADDR (its application's address), serial=N, or all.\n"
    "  SIGUSR2 moves the line as well (signals that come together move once).\n"
    "  After each command the state file is written: its \"line\" object names the\n"
    "  terminal and counts the moves and the commands carried out. With --verbose\n"
    "  each command done is a line on stderr (\"bussim: move 1: line /dev/pts/N at\n"
    "  PATH\"); a refused one always is.\n"
    "\n"
    "Faults and reports:\n"
    "  --rng-start N        start value of the fault generator (default 1)\n"
    "  --state FILE         JSON state written on exit, on SIGUSR1 (after the control\n"
    "                       commands written before it) and after each command\n"
    "  --pcap FILE          capture of every frame (link type 165, BACnet MS/TP)\n"
    "  --verbose            print the devices at start and each control command\n"
    "                       carried out (on stderr)\n"
    "  --help               this text\n"
    "  --version            bussim's version\n"
    "\n"
    "Once the line is open, one line on stderr says so: \"bussim: ready on LINK -> TERMINAL,\n"
    "N device(s)\". Standard output carries nothing but --help and --version.\n"
    "\n"
    "Options apply in order; a scenario's bus line takes effect where --scenario stands.\n"
    "\n"
    "Device keys: address product software version=R.P.B serial model name boot-model\n"
    "  new-version defaults=no, the timing and the faults below.\n"
    "\n"
    "Device timing (device keys; times in ms on bussim's own clock):\n"
    "  reboot-ms=T          a restart's silence (default 500): from the loader's exit\n"
    "                       until the application answers at its own address; also\n"
    "                       from EA until the loader answers, if no loader-start-ms\n"
    "  loader-start-ms=T    EA: silent for T ms, then the loader answers at its boot\n"
    "                       address\n"
    "  loader-stay-ms=T     the first EF after a good image: the loader answers on at\n"
    "                       its boot address for T ms (pings 0xCC, EF answered), then\n"
    "                       the device restarts (reboot-ms); loader-pings is then\n"
    "                       passed over. Any other flash restarts into the loader\n"
    "  turnaround-ms=T      this device's reply turnaround (fractions allowed); it\n"
    "                       overrides --turnaround and holds under --fast too\n"
    "\n"
    "Device faults (device keys; in a scenario on the device or a fault line):\n"
    "  settings-reset       the upgrade puts the factory settings back, the address\n"
    "                       among them: the device returns at bus address 16 (user\n"
    "                       address 1) until its settings are restored\n"
    "  identity-lost        the upgrade leaves a model number of 'X's\n"
    "  modbus               starts in Modbus RTU mode (slave 1, 9600 baud 8N1 only)\n"
    "  settle-reads=K       the status (16.1.9) changes on K reads after a settle\n"
    "  chunk-error=N        chunk write N (from 1) answered 0x8A, the loader halts\n"
    "  ack-ahead=N          chunk write N acknowledged with the next chunk's address\n"
    "  ack-repeat=N         chunk write N acknowledged with the previous address\n"
    "  drop-rate=P          requests unanswered at rate P (0..1, see --rng-start)\n"
    "  corrupt-rate=P       replies sent with a broken data CRC at rate P\n"
    "  modbus-after-upgrade a good upgrade brings the device back in Modbus RTU mode\n"
    "                       (9600 baud), silent on the native bus until switched\n"
    "  restore-deaf         write-members requests (0A, a restore's records) are not\n"
    "                       heard: neither carried out nor answered, until mended\n"
    "  silent-at-chunk=N    from chunk request N (from 1) in the loader, silent for\n"
    "  silent-ms=T          T ms (default 1000, at most 600000), then back with its\n"
    "                       loader state kept; mend ends the silence at once\n"
    "  loader-pings=K       after EF the loader stays and answers K pings (0xCC);\n"
    "                       the next EF after them starts the new firmware\n"
    "  silent-pings=K       after a good upgrade the next K pings go unanswered\n"
    "  final-refused=K      the first K writes of 1.13.1 (the final write) refused\n"
    "  ee-other=K           the first K EE requests answered 01 EC instead of 01 ED\n"
    "  ec-late=K            the first K EC requests answered late, after\n"
    "  ec-late-ms=T         T ms (default 400; the program waits 250)\n"
    "  erase-ms=T           erase time: every EE answered T ms late\n"
    "  postpone=PICK        picked requests answered with Reply Postponed (type 7)\n"
    "                       and not carried out\n"
    "  unexpected=PICK      picked requests answered with a type 5 frame to the\n"
    "                       requester instead of the reply, and not carried out\n"
    "  header-crc=PICK      the replies to picked requests have a broken header CRC\n"
    "  truncate=PICK        the replies to picked requests stop half way\n"
    "  gap=PICK             the replies to picked requests pause half way for\n"
    "  gap-ms=T             T ms (default 300, above the frame-abort time)\n"
    "  noise=PICK           noise octets on the line before the replies to picked\n"
    "  noise-octets=K       requests, K of them (default 4, at most 64)\n"
    "  jitter-ms=MAX        every reply later by a drawn delay of 0..MAX ms, or\n"
    "  jitter-ms=MIN-MAX    MIN..MAX ms (fractions allowed; from --rng-start)\n"
    "  PICK is N or N-M: requests expecting a reply that the device hears (not\n"
    "  while rebooting, silent or in Modbus mode), counted from 1; N@SS or N-M@SS\n"
    "  counts the requests of service SS (hex) only: 3@ED is the third chunk\n"
    "  request, 1@EE the first EE, 2-3@01 the second and third pings.\n"
    "\n"
    "Scenario file, one statement a line, '#' comments, \"quotes\" for spaces:\n"
    "  bus baud=38400 turnaround=1 master=0,1,2 rng-start=7 ...\n"
    "  device address=17 product=20 version=2.00.10 serial=1001 model=QRF-TC-2000 name=\"Hall\"\n"
    "  member 3.1.1 u16 215 reset=200      class.instance.member type value\n"
    "  member 3.1.7 u8 3 ro                read-only member\n"
    "  fault settings-reset settle-reads=3\n"
    "Value types: u8 s8 u16 s16 u32 s32 enum float text bytes(hex) empty triple(a.b.c)\n"
    "  pair(a.b) quads(hex) enum16 le32 le16, or the type number.\n"
    "  le32 and le16 are types 17 and 18: a device sends them most significant byte\n"
    "  first; a single write (service 04) gives them least significant byte first; a\n"
    "  record written back (service 0A) is taken in the order the read-all sent it,\n"
    "  so a restore gives back exactly what the backup read.\n"
    "Modbus: every device in Modbus mode hears every frame sent at 9600 baud 8N1\n"
    "  and acts on a Write Single Register (06) to slave 1 of its own product's\n"
    "  protocol register (2832 for product 23, else 2492) with 1286; when several\n"
    "  answer, their answers collide.\n";

// Checks that the option at argv[i] has a value after it. The caller then reads argv[++i]. For
// example, with argv {"bussim", "--link"}, argc is 2 and i is 1, so 2 < 2 fails: the option is
// named on stderr, false comes back, and the caller exits with status 2.
bool Need(int argc, char** argv, int i) {
  if (i + 1 < argc) return true;
  std::fprintf(stderr, "bussim: %s needs a value\n", argv[i]);
  return false;
}

}  // namespace

// Options are applied one at a time into bus.options, in the order given. A --fault therefore
// reaches only the devices added before it, and a scenario's bus line counts where --scenario
// stands. Exit status is 0 after --help, --version or a normal stop; 2 for any option or usage
// error, before anything is opened; and 1 when the bus cannot start.
int main(int argc, char** argv) {
  sim::Bus bus;
  sim::BusOptions& o = bus.options;
  std::string error;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (a == "--help" || a == "-h") {
      std::fputs(kHelp, stdout);
      return 0;
    } else if (a == "--version") {
      std::printf("bussim %s\n", BUSSIM_VERSION);
      return 0;
    } else if (a == "--fast") {
      o.fast = true;
    } else if (a == "--verbose") {
      o.verbose = true;
    } else if (a == "--link" || a == "--device" || a == "--state" || a == "--pcap" || a == "--control") {
      if (!Need(argc, argv, i)) return 2;
      std::string v = argv[++i];
      (a == "--link"     ? o.linkPath
       : a == "--device" ? o.devicePath
       : a == "--state"  ? o.statePath
       : a == "--pcap"   ? o.pcapPath
                         : o.controlPath) = v;
    } else if (a == "--scenario") {
      if (!Need(argc, argv, i)) return 2;
      // The scenario is read straight into the same options object. Devices and bus keys from the
      // file join what earlier options set, and options after it apply on top.
      if (!sim::LoadScenario(argv[++i], &o, &error)) {
        std::fprintf(stderr, "bussim: %s\n", error.c_str());
        return 2;
      }
    } else if (a == "--add-device") {
      if (!Need(argc, argv, i)) return 2;
      sim::DeviceDescription desc;
      if (!sim::ParseDeviceList(argv[++i], &desc, &error)) {
        std::fprintf(stderr, "bussim: --add-device: %s\n", error.c_str());
        return 2;
      }
      // The description is appended only after the whole key list has parsed, so a bad key adds no
      // half-built device.
      o.devices.push_back(desc);
    } else if (a == "--fault") {
      if (!Need(argc, argv, i)) return 2;
      std::string v = argv[++i];
      // The address is the text before the first colon. strtol with base 0 takes decimal or 0x
      // hex, so "17:postpone=3@ED" and "0x11:postpone=3@ED" both give 17 with keys
      // "postpone=3@ED". Input with no colon leaves the address empty and is refused below.
      size_t colon = v.find(':');
      std::string at = colon == std::string::npos ? std::string() : v.substr(0, colon);
      char* end = nullptr;
      long address = std::strtol(at.c_str(), &end, 0);
      // *end != 0 rejects trailing characters such as "17x". The range 1..254 rejects 0 and 255 as
      // well as negatives and out-of-range text.
      if (at.empty() || *end != 0 || address < 1 || address > 254) {
        std::fprintf(stderr, "bussim: --fault: give ADDRESS:KEYS, e.g. 17:postpone=3\n");
        return 2;
      }
      bool found = false;
      // The match is on the address each description was given, not a boot address. Every device
      // added so far at that address gets the keys, each parsed into its own description. A parse
      // error on any of them ends the program, even if earlier matches were already changed.
      // Devices added later at the same address are untouched.
      for (sim::DeviceDescription& d : o.devices) {
        if (d.identity.address != address) continue;
        found = true;
        if (!sim::ParseDeviceList(v.substr(colon + 1), &d, &error)) {
          std::fprintf(stderr, "bussim: --fault: %s\n", error.c_str());
          return 2;
        }
      }
      if (!found) {
        std::fprintf(stderr, "bussim: --fault: no device at address %ld so far\n", address);
        return 2;
      }
    } else if (a.rfind("--", 0) == 0 && a.size() > 2) {
      std::string key = a.substr(2);
      static const char* kBusKeys[] = {"baud", "turnaround", "image", "image-base", "new-version",
                                       "master", "max-master", "token-hold", "poll-every", "rng-start"};
      bool known = false;
      // Compares the key against every entry, with no early exit. An exact match is required, so
      // prefixes such as "--bau" are unknown.
      for (const char* k : kBusKeys) known |= key == k;
      if (!known) {
        std::fprintf(stderr, "bussim: unknown option %s (see --help)\n", argv[i]);
        return 2;
      }
      // The known-key test comes before Need, so a misspelt option at the end of the line is
      // reported as unknown rather than as missing its value.
      if (!Need(argc, argv, i)) return 2;
      if (!sim::ApplyBusKey(&o, key, argv[++i], &error)) {
        std::fprintf(stderr, "bussim: %s\n", error.c_str());
        return 2;
      }
    } else {
      std::fprintf(stderr, "bussim: unexpected argument %s (see --help)\n", argv[i]);
      return 2;
    }
  }
  // At least one line is required. Both may be given; this check does not choose between them.
  if (o.linkPath.empty() && o.devicePath.empty()) {
    std::fprintf(stderr, "bussim: give --link PATH or --device PATH (see --help)\n");
    return 2;
  }

  // Signals are taken only inside the wait of the event loop.
  sigset_t block;
  sigemptyset(&block);
  sigaddset(&block, SIGINT);
  sigaddset(&block, SIGTERM);
  sigaddset(&block, SIGHUP);
  sigaddset(&block, SIGUSR1);
  sigaddset(&block, SIGUSR2);
  // The five signals are blocked before their handlers are installed and before BusStart. A signal
  // sent during start-up therefore stays pending instead of running the handler early; it is
  // delivered once the loop unblocks them.
  sigprocmask(SIG_BLOCK, &block, nullptr);
  struct sigaction sa {};
  sa.sa_handler = OnSignal;
  sigemptyset(&sa.sa_mask);
  // sa_mask is empty and sa_flags is zero, so no other signal is held back while the handler runs.
  // The handler only sets one flag, so nothing depends on that mask.
  for (int s : {SIGINT, SIGTERM, SIGHUP, SIGUSR1, SIGUSR2}) sigaction(s, &sa, nullptr);
  // With SIGPIPE ignored, a write to a pipe or terminal whose reader has gone fails with an error
  // the code can see, instead of ending the process.
  signal(SIGPIPE, SIG_IGN);

  // BusStop runs even after a failed start, so whatever BusStart managed to open is released
  // before exit status 1.
  if (!sim::BusStart(&bus, &error)) {
    std::fprintf(stderr, "bussim: %s\n", error.c_str());
    sim::BusStop(&bus);
    return 1;
  }
  // One line always, so that whoever started it can tell the link is there;
  // the devices only when asked. Standard output stays free for the caller.
  const char* line = bus.slaveName.empty() ? o.devicePath.c_str() : bus.slaveName.c_str();
  std::fprintf(stderr, "bussim: ready on %s%s%s, %zu device(s)\n",
               o.linkPath.empty() ? line : o.linkPath.c_str(), o.linkPath.empty() ? "" : " -> ",
               o.linkPath.empty() ? "" : line, bus.devices.size());
  // The listing walks bus.devices as BusStart built them, not the parsed descriptions. A device
  // given the modbus fault therefore already shows the Modbus mode here.
  if (o.verbose) {
    for (const sim::Device& d : bus.devices)
      std::fprintf(stderr, "  address %u product %u %s %s %s\n", d.address, d.product,
                   sim::DeviceModel(d).c_str(), sim::DeviceVersion(d).c_str(),
                   sim::DeviceModeName(d.mode));
  }
  // The three flags are passed by address, so the loop sees the handler's stores. Only after
  // BusRun returns is the state written once more, for the exit.
  sim::BusRun(&bus, &gStop, &gReport, &gMove);
  // A state file that cannot be written only earns a warning: the exit status stays 0 and the bus
  // is still stopped.
  if (!o.statePath.empty() && !sim::BusWriteState(bus, o.statePath.c_str()))
    std::fprintf(stderr, "bussim: cannot write %s\n", o.statePath.c_str());
  // Stopping comes after the final state write, so that write still sees the devices and the line
  // as the loop left them.
  sim::BusStop(&bus);
  return 0;
}
