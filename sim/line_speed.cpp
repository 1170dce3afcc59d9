#include "sim/line_speed.h"

// The kernel's own termios2 carries the rate as a number; <termios.h> would
// clash with it, so this file stays apart from the rest of the line code.
#include <asm/termbits.h>
#include <sys/ioctl.h>

namespace sim {

bool LineSpeedRead(int fd, uint32_t* baud, bool* eightN1) {
  struct termios2 t {};
  if (ioctl(fd, TCGETS2, &t) != 0) return false;
  // The kernel fills c_ospeed from a speed code as well.
  *baud = t.c_ospeed;
  *eightN1 = (t.c_cflag & CSIZE) == CS8 && !(t.c_cflag & PARENB) && !(t.c_cflag & CSTOPB);
  return true;
}

bool LineSpeedSet(int fd, uint32_t baud) {
  struct termios2 t {};
  if (ioctl(fd, TCGETS2, &t) != 0) return false;
  if (t.c_ospeed == baud && t.c_ispeed == baud) return true;  // a speed code already says it
  t.c_cflag &= ~tcflag_t(CBAUD | CIBAUD);  // no input code: input follows output
  t.c_cflag |= BOTHER;
  t.c_ospeed = baud;
  t.c_ispeed = baud;
  return ioctl(fd, TCSETS2, &t) == 0;
}

}  // namespace sim
