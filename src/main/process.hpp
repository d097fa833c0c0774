#pragma once

namespace corvane::app {

// Makes the process safe to run before anything else happens: standard
// input, output and error that are closed at start are reopened on
// "/dev/null", and SIGPIPE is ignored so that writing to a closed socket or
// pipe fails with an error instead of ending the process. No other signal
// disposition is changed. Blocks of 128 KiB and more are given back to the
// system as soon as they are freed.
void prepare_process();

}  // namespace corvane::app
