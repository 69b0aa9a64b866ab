// One value of the engine's settings tree, as the YAML parser produced it: null, boolean,
// integer, floating-point number, text, list, map with text keys, or a mapping whose keys are
// not all texts (kept, but not traversable by paths).
//
// Values are immutable; lists and maps are shared through shared_ptr<const ...>, so copying a
// value or a whole tree is cheap and a tree may be read from any thread while a reload builds
// the next one.
//
// Scalars are typed by the YAML core schema on plain (unquoted) text: true/false in three
// spellings are booleans; decimal digits with an optional sign are integers; decimal fractions
// and exponents, .inf and .nan are floats; "", ~ and null are null; everything else (also y,
// yes, on, 0x10) is text. Quoted scalars are always text.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/error.h"

namespace tovek::velmor::config {

class Value;
using List = std::vector<Value>;
using Map = std::map<std::string, Value, std::less<>>;
// A mapping with at least one key that is not text, in document order.
using OtherMap = std::vector<std::pair<Value, Value>>;

class Value {
 public:
  enum class Kind { Null, Bool, Int, Float, String, List, Map, OtherMap };

  Value() = default;  // null
  static Value Bool(bool b);
  // `text` must be decimal digits with an optional sign; it is kept in canonical form (no '+',
  // no leading zeros) so it prints as a decimal of any size.
  static Value Int(std::string_view text);
  static Value Int(int64_t v);
  // Kept as written, so 8.0 prints as 8.0 and is never taken for an integer.
  static Value Float(std::string_view text);
  static Value String(std::string s);
  static Value FromList(List l);
  static Value FromMap(Map m);
  static Value FromOtherMap(OtherMap m);

  Kind kind() const { return kind_; }
  bool IsNull() const { return kind_ == Kind::Null; }
  bool IsMap() const { return kind_ == Kind::Map; }
  bool IsList() const { return kind_ == Kind::List; }

  // Accessors valid only for the matching kind (others get false / "" / empty).
  bool BoolValue() const { return kind_ == Kind::Bool && b_; }
  // For Bool: "true"/"false"; Int: canonical decimal; Float: as written; String: the text.
  const std::string& ScalarText() const { return text_; }
  const List& AsList() const;
  const Map& AsMap() const;
  const OtherMap& AsOtherMap() const;
  // The value under `key` of a text-keyed map, or nullptr (also for any other kind).
  const Value* Find(std::string_view key) const;

  // The natural text form: booleans true/false, numbers in decimal, text as is, a list as its
  // elements in brackets separated by blanks, a map as map[k:v ...] sorted by key, null <nil>.
  std::string String() const;
  void AppendTo(std::string& out) const;

  // Deep equality (kind and content).
  friend bool operator==(const Value& a, const Value& b);

 private:
  Kind kind_ = Kind::Null;
  bool b_ = false;
  std::string text_;
  std::shared_ptr<const List> list_;
  std::shared_ptr<const Map> map_;
  std::shared_ptr<const OtherMap> other_;
};

// Parses one YAML document whose top level is a mapping (an empty document gives an empty
// map). Duplicate keys within one mapping are refused. Errors read "yaml: line N: reason".
Result<Map> ParseYAML(std::string_view text);

// Serialises a value as YAML (maps in key order), for comparing subtrees.
Result<std::string> MarshalYAML(const Value& v);

// Merges `later` over `earlier`: keys present in both take the later value, except that two
// maps are merged key by key and two lists are concatenated, later elements first.
Map MergeMaps(const Map& earlier, const Map& later);

}  // namespace tovek::velmor::config
