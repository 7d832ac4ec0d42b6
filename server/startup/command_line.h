// The command line: options into the settings records, and the usage text.
#ifndef VELMORA_SERVER_COMMAND_LINE_H_
#define VELMORA_SERVER_COMMAND_LINE_H_

#include "server/records/settings.h"

// Writes the options of argv into the two records. Ends the process with status 0 after
// printing the usage for -h/--help, and after "error: unknown argument: %s" for an unknown
// argument. Returns false, after one "error: " line on standard error, when an option's value
// is missing, is not a number its field can hold, is below 0 for a limit, or is a --port
// outside 1 to 65535; the caller then prints the usage.
bool parse_command_line(int argc, char** argv, decode_settings& settings, server_settings& server);

// Writes the usage text, with the values the records hold now, to standard error.
void print_usage(int argc, char** argv, const decode_settings& settings,
                 const server_settings& server);

#endif  // VELMORA_SERVER_COMMAND_LINE_H_
