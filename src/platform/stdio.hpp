#pragma once
// The standard streams as raw bytes.

namespace orv::platform {

// Puts standard input, output and error in binary mode, so that framed
// messages pass unchanged and log lines end in "\n" alone (Windows would
// otherwise translate line ends). Every program calls it first thing.
void setBinaryStdio();

}  // namespace orv::platform
