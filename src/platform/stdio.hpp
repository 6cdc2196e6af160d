#pragma once
// The standard streams as raw bytes.

namespace orv::platform {

// Puts standard input and output in binary mode, so that framed messages
// pass unchanged (Windows would otherwise translate line ends).
void setBinaryStdio();

}  // namespace orv::platform
