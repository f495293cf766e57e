// A GUI program gets no console of its own. Started from a console (cmd, PowerShell), it writes
// --help, --version and its start-up lines to that console; started with its output redirected
// (a script, a test, wine from a terminal), it keeps the handles it inherited.
#pragma once

namespace velmora::shell::windows {

// Attaches standard output and standard error that have no inherited handle to the parent's
// console, if the parent has one. Call once, first thing in main.
void connect_standard_streams();

}  // namespace velmora::shell::windows
