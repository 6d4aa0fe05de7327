#pragma once
// The structured fatal record: one JSON object on one line on standard error, then exit status 1.

#include "platform/source_location.hpp"
#include <string>
#include <string_view>
#include <vector>

namespace platform {

struct Frame {
  std::string function;  // qualified name, e.g. "farlo::ParseClientConfig"
  std::string file;      // source path as compiled, e.g. "farlo/config.cpp"
  unsigned line = 0;
};

// Builds a frame from a source location; `function` overrides the compiler's long signature.
Frame FrameAt(std::string_view function, const SourceLocation& where);

// Escapes text for a JSON string the way the record needs it: \" \\ \n \r \t, other bytes below
// 0x20 as \u00xx, each byte outside valid UTF-8 as \ufffd, everything else unchanged.
std::string EscapeJsonText(std::string_view text);

// The shortest decimal that reads back as the same double, in fixed notation without an exponent.
std::string FormatSeconds(double secondsSinceEpoch);

// {"level":"fatal","ts":...,"caller":"DIR/FILE:LINE","msg":"error","error":"...","stacktrace":"..."}
// followed by a line feed. `stack` runs from the reporting frame outward; "caller" is its first
// frame, reduced to the last directory and the file name. Without frames there is no source
// location to name, so an empty stack leaves out both "caller" and "stacktrace".
std::string FatalRecord(std::string_view errorText, double secondsSinceEpoch, const std::vector<Frame>& stack);

// Writes the record for now in one write to standard error and ends the process with status 1.
[[noreturn]] void Fatal(std::string_view errorText, const std::vector<Frame>& stack);

}  // namespace platform
