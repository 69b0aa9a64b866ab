/*
 * Builds, prints and logs errors that carry a context text, fields and an optional cause. Both
 * factories end in one ContextualError, and the two helpers at the end look only at the outermost
 * error to decide whether context is already there.
 */
#include "velmor/util/contextual_error.h"

#include <vector>

namespace tovek::velmor {

std::string ContextualError::Message() const {
  if (!RealError) return Context;
  std::string m = Context;
  m.append(" (map[");
  bool first = true;
  for (const auto& [k, v] : Fields) {
    if (!first) m.push_back(' ');
    first = false;
    m.append(k).push_back(':');
    m.append(v);
  }
  m.append("]): ").append(RealError.Message());
  return m;
}

Error ContextualError::Unwrap() const {
  if (RealError) return RealError;
  return Error::New(Context);
}

void ContextualError::Log(const Logger& l) const {
  if (!l.Enabled(LogLevel::Error)) return;
  std::vector<Attr> attrs;
  attrs.reserve(Fields.size() + 1);
  // Fields come out in key order, with the cause last.
  for (const auto& [k, v] : Fields) attrs.emplace_back(k, v);
  if (RealError) attrs.emplace_back("error", RealError);
  l.Log(LogLevel::Error, Context, attrs);
}

Error NewContextualError(std::string context, std::initializer_list<Attr> fields, Error realError) {
  FieldMap m;
  // Values become text here, and when a key is given twice the later one wins.
  for (const auto& a : fields) m.insert_or_assign(std::string(a.key), a.Value());
  return NewContextualError(std::move(context), std::move(m), std::move(realError));
}

Error NewContextualError(std::string context, FieldMap fields, Error realError) {
  return Error::Make<ContextualError>(std::move(context), std::move(fields), std::move(realError));
}

Error ContextualizeIfNeeded(std::string_view context, const Error& err) {
  if (!err) return err;
  // A ContextualError buried under another error type is not noticed, so such an error is wrapped
  // again.
  if (dynamic_cast<const ContextualError*>(err.Get()) != nullptr) return err;
  return NewContextualError(std::string(context), FieldMap{}, err);
}

void LogWithContextIfNeeded(std::string_view msg, const Error& err, const Logger& l) {
  // The record's own context replaces msg, which is then not logged at all.
  if (auto* ce = dynamic_cast<const ContextualError*>(err.Get())) {
    ce->Log(l);
    return;
  }
  l.Error(msg, {{"error", err}});
}

}  // namespace tovek::velmor
