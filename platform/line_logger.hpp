#pragma once
// The process-wide line logger: every message becomes one line on standard error, written whole in
// one write while a process-wide lock is held.

#include <ctime>
#include <string>
#include <string_view>

namespace platform {

// "YYYY/MM/DD HH:MM:SS " + message + a line feed unless the message already ends with one.
std::string FormatLogLine(const std::tm& localTime, std::string_view message);

// Formats with the current local time and writes the line to standard error.
void Log(std::string_view message);

// `text` made fit to stand inside a message, for text that comes from outside: a backslash is
// doubled, a line feed, carriage return or tab becomes \n, \r or \t, and any other control byte
// \xNN, so that the text can neither break the line nor pass for one. Other text is unchanged.
std::string LineSafe(std::string_view text);

}  // namespace platform
