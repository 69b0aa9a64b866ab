// The `velmor` program: one engine from a YAML file, in the foreground. It is how lighthouses and
// relays are run, and how tests and benchmarks start engines.
//
//   velmor -config FILE [-test]
//
// Logs go to standard error at the level of `logging.level` (default "info"). SIGHUP reloads the
// file; SIGTERM or SIGINT stops the engine and exits 0. A start-up failure exits 1, a flag error 2,
// and an engine that stops by itself on a fatal error exits 1.
#pragma once

#include <span>
#include <string>

namespace tovek::velmor::node {

// Runs the program with the arguments after its name; returns the exit status. Must be called
// before any other thread exists (it sets the process's signal mask).
int Run(std::span<const std::string> args);

}  // namespace tovek::velmor::node
