// For the upper layer of this program: tells a port's link that something
// has been queued to send. A link that rests after handing a request its
// outcome goes on at once, instead of at the end of its rest, so that a
// caller's next request goes out in the same token possession. A link rests
// so only once its upper layer has called this: the first call says that the
// upper layer will wake it. Any thread, including the link's own delegates;
// nothing happens for a port without a link. Not part of the exported C
// interface.
#pragma once

namespace tarbus {

void WakeLink(const char* portName);

}  // namespace tarbus
