#include "package/command_line_options.h"

// Every option starts absent: empty port, address 0, the three switches UNSET.
CommandLineOptions commandLineOptions = {{0}, 0, UNSET, UNSET, UNSET};
