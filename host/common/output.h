// What the program writes for people: its report lines on standard error,
// kept in order with the plug-in's lines on standard output.
#pragma once

#include <string>

namespace qd::host {

// Writes "quilldial: " + text (text alone when not prefixed) and a line end on
// standard error, after flushing standard output so the two streams keep their
// order. When both reach the same file, a line left open on standard output is
// ended first. A closed standard error never stops the program.
void say(const std::string &text, bool prefixed = true);
// The text of the latest prefixed say().
std::string lastSaid();
// Looks whether standard output and standard error reach the same file, and
// if so watches what standard output ends with. Called once, at start.
void watchOutput();
// The plug-in left its line open (it does after a failed control request);
// needed only where standard output is not watched.
void plugInLineLeftOpen();

}  // namespace qd::host
