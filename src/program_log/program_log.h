// The program's error lines: each goes to standard error and, once the
// program has opened its log file, to that file too, stamped with its time.
// Callable from any thread; one mutex, a leaf, held for one line's write.
#pragma once

#include <string>
#include <string_view>

namespace messenger {

// `line` and a line feed on standard error, in one write, and in the
// program's log file once one is open (with the time before it).
void write_error_line(std::string_view line);

// Opens `path` (its folder made when missing) for appending as the
// program's log file, which every later write_error_line also writes; the
// file opened before, if any, is closed. False when it cannot be opened:
// the lines then go to standard error alone.
bool open_program_log(const std::string& path);
// Closes the log file; later lines go to standard error alone.
void close_program_log();
// The path of the log file open now; empty without one.
std::string program_log_path();

}  // namespace messenger
