// The tovek-coord program: flags, config file, logger, signals.
//
//   tovek-coord [flags]                  serve until SIGTERM or SIGINT
//   tovek-coord [flags] close-room CODE  close a room at once (operator; no server needed)
//
// A room's creator can also close it with DELETE /v1/rooms/CODE.
#pragma once

namespace tovek::coord {

int Main(int argc, char** argv);

}  // namespace tovek::coord
