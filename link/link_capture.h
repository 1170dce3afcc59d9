// For the upper layer of this program: a capture of each port's own bus
// traffic in a pcap file (link type 165, BACnet MS/TP), for a viewer that
// decodes MS/TP. Every frame the link sends and every frame it receives whole
// is a record, stamped with the time of its first octet. Not part of the
// exported C interface.
//
// One file per port: the given path for the first port, and for each further
// port the path with "-" and the port's part before the extension: run.pcap,
// run-bus2.pcap. The upper layer names the ports in their order and their
// parts before they open (NameCapturePort); a port it did not name is a
// further port when it opens, its part its name after the last '/' or '\'
// (run-ttyUSB1.pcap), or the first when it opens before any other. A port
// opened again keeps appending to its file.
//
// Frames are kept in memory and written to the file in batches: when the
// link is closed, at the process's exit, and by the link thread at most a
// fraction of a second after they went by (so a process ended by a signal
// loses only its last moments). Nothing is forced to the disk.
//
// Results: true on success. Thread safety: SetCaptureFile once, before the
// first port opens, NameCapturePort on that thread before the ports it names
// open; CapturePathFor on any thread.
#pragma once
#include <cstddef>

namespace tarbus {

// Starts capturing: creates `path` (the first port's file) at once, so that a
// path that cannot be written fails here. A null or empty path: no capture,
// true. False when the file cannot be created, the path is too long, or a
// capture was started before.
bool SetCaptureFile(const char* path);

// Names, before it opens, the port that opens as `portName`: the `index`th
// of this run's ports, from 0; the first writes to the path SetCaptureFile
// made, a further one to CapturePathFor(that path, `part`). A port named so
// keeps its file whichever port opens first. Nothing happens without a
// capture, for an index beyond the capture's table, or where that entry or
// that port is already another's.
void NameCapturePort(int index, const char* portName, const char* part);

// The file of a port other than the first: `base` with "-" and the port's
// part inserted before its extension (the last '.' of its last component,
// one that does not start it), or appended when it has none. Characters of
// the part other than letters, digits, '-', '_' and '.' become '_'. False
// when the result does not fit in `size`.
bool CapturePathFor(const char* base, const char* portName, char* out, size_t size);

}  // namespace tarbus
