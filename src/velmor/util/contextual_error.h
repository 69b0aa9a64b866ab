// The engine's error record for start-up and reload failures: a fixed context text, optional
// fields and the underlying error. Callers log it whole (`Log`) or show its message, which
// reads "context (map[k:v ...]): cause" when there is a cause and the bare context otherwise.
// Immutable once made; safe to share between threads like any Error.
#pragma once

#include <initializer_list>
#include <map>
#include <string>
#include <string_view>

#include "common/error.h"
#include "common/logger.h"

namespace tovek::velmor {

// Field values are kept as the text they print as; ordered by key, as they print.
using FieldMap = std::map<std::string, std::string, std::less<>>;

class ContextualError final : public ErrorBase {
 public:
  ContextualError(std::string context, FieldMap fields, Error realError)
      : Context(std::move(context)), Fields(std::move(fields)), RealError(std::move(realError)) {}

  // `Context` alone without a cause, else "%s (%v): %w" of context, fields and cause, the
  // fields printing as "map[" + "k:v" pairs sorted by key joined by one blank + "]".
  std::string Message() const override;
  // The cause, or a plain error holding the context text when there is none.
  Error Unwrap() const override;
  // Writes `Context` at error level with every field and, when present, the cause as "error".
  void Log(const Logger& l) const;

  const std::string Context;
  const FieldMap Fields;
  const Error RealError;  // may be nil
};

// A ContextualError as an Error. `fields` take Attr values so numbers, durations and errors
// print as they do in log lines: NewContextualError("Failed to open udp listener", {{"queue", i}}, err).
Error NewContextualError(std::string context, std::initializer_list<Attr> fields, Error realError);
Error NewContextualError(std::string context, FieldMap fields, Error realError);

// Wrap-if-needed: an error that is a ContextualError at its top passes unchanged (so the
// innermost, most precise context wins); any other non-nil error is wrapped with `context` and
// no fields. Nil stays nil.
Error ContextualizeIfNeeded(std::string_view context, const Error& err);

// Logs a ContextualError (found at the top of `err`) by its own `Log`, anything else as `msg` at
// error level with the attribute "error".
void LogWithContextIfNeeded(std::string_view msg, const Error& err, const Logger& l);

}  // namespace tovek::velmor
