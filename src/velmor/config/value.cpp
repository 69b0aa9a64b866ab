/*
 * Turns YAML text into the immutable settings tree and back, and merges two trees. ParseYAML
 * screens the raw bytes, lets yaml-cpp build its nodes, then walks them with a converter that
 * types plain scalars and enforces the size and depth limits. MarshalYAML walks the other way and
 * uses the same scalar rules to decide whether a text needs quotes, so both directions agree on
 * what is a number, boolean or null. Exceptions from yaml-cpp come back as Error values.
 */
#include "velmor/config/value.h"

#include <yaml-cpp/yaml.h>

#include <algorithm>
#include <unordered_set>

namespace tovek::velmor::config {
namespace {

// Aliases let a small document expand into a huge tree; past this many values it is refused.
constexpr size_t kMaxValues = 100'000;
// An anchor used inside its own value makes a cycle; real settings nest a few levels deep.
constexpr int kMaxDepth = 200;

// The empty string is refused, so a lone "-" is not an integer and "1e" is not a float.
bool isDigits(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

bool looksInt(std::string_view s) {
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) s.remove_prefix(1);
  return isDigits(s);
}

bool looksFloat(std::string_view s) {
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) s.remove_prefix(1);
  if (s == ".inf" || s == ".Inf" || s == ".INF") return true;
  if (s == ".nan" || s == ".NaN" || s == ".NAN") return true;
  // (\.[0-9]+ | [0-9]+(\.[0-9]*)?) ([eE][-+]?[0-9]+)?
  size_t i = 0;
  size_t intDigits = 0;
  while (i < s.size() && s[i] >= '0' && s[i] <= '9') ++i, ++intDigits;
  size_t fracDigits = 0;
  bool dot = false;
  if (i < s.size() && s[i] == '.') {
    dot = true;
    ++i;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') ++i, ++fracDigits;
  }
  // At least one digit must stand beside the dot: "." and ".e5" stay text, while "5." and ".5" are
  // floats.
  if (intDigits == 0 && fracDigits == 0) return false;
  bool exp = false;
  if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
    exp = true;
    ++i;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
    if (!isDigits(s.substr(i))) return false;
    i = s.size();
  }
  // Without a dot or an exponent it is no float. Example: "1.5e-3" has a digit on each side of the
  // dot, isDigits("3") holds, i becomes 6 and the answer is true; "12" ends with dot and exp both
  // false.
  return i == s.size() && (dot || exp);
}

// Shared by convertNode and emit: a spelling added here is typed on reading and, at the same time,
// quoted on writing when it is meant as text.
Value resolvePlain(std::string_view s) {
  if (s.empty() || s == "~" || s == "null" || s == "Null" || s == "NULL") return Value();
  if (s == "true" || s == "True" || s == "TRUE") return Value::Bool(true);
  if (s == "false" || s == "False" || s == "FALSE") return Value::Bool(false);
  if (looksInt(s)) return Value::Int(s);
  if (looksFloat(s)) return Value::Float(s);
  return Value::String(std::string(s));
}

Error yamlError(const YAML::Mark& m, std::string_view msg) {
  if (m.is_null()) return Errorf("yaml: {}", msg);
  return Errorf("yaml: line {}: {}", m.line + 1, msg);
}

struct converter {
  size_t count = 0;
  int depth = 0;

  Result<Value> convert(const YAML::Node& n) {
    // Every visit counts, including map keys and each repeat of an aliased node, so {a: 1} costs
    // three: the map, the key and the value.
    if (++count > kMaxValues) return yamlError(n.Mark(), "document expands to too many values");
    if (depth >= kMaxDepth) return yamlError(n.Mark(), "document nests too deeply (or an anchor contains itself)");
    // No early return may stand between this step and the decrement, or depth would stay raised
    // for sibling values. An exception may skip the decrement because ParseYAML then drops the
    // converter.
    ++depth;
    Result<Value> v = convertNode(n);
    --depth;
    return v;
  }

  Result<Value> convertNode(const YAML::Node& n) {
    switch (n.Type()) {
      case YAML::NodeType::Undefined:
      case YAML::NodeType::Null:
        return Value();
      case YAML::NodeType::Scalar: {
        const std::string& tag = n.Tag();
        // yaml-cpp gives quoted scalars the tag "!", so a quoted 1 stays text while a bare 1 is
        // typed by its spelling. Tags other than these two have no effect.
        if (tag == "!" || tag == "tag:yaml.org,2002:str") return Value::String(n.Scalar());
        return resolvePlain(n.Scalar());
      }
      case YAML::NodeType::Sequence: {
        List l;
        l.reserve(n.size());
        for (const auto& e : n) {
          auto v = convert(e);
          if (!v) return v.error();
          l.push_back(std::move(*v));
        }
        return Value::FromList(std::move(l));
      }
      case YAML::NodeType::Map: {
        // Pairs are gathered first because the kind of the mapping is known only after the last
        // key: one key that is not text turns the whole of it into an OtherMap.
        OtherMap pairs;
        std::unordered_set<std::string> textKeys;
        bool allText = true;
        for (auto it = n.begin(); it != n.end(); ++it) {
          auto k = convert(it->first);
          if (!k) return k.error();
          auto v = convert(it->second);
          if (!v) return v.error();
          bool dup = false;
          if (k->kind() == Value::Kind::String) {
            dup = !textKeys.insert(k->ScalarText()).second;
          } else {
            allText = false;
            // Keys of other kinds are compared one by one with Value equality. The integer 1 and
            // the text "1" differ in kind and are therefore two keys.
            dup = std::any_of(pairs.begin(), pairs.end(), [&](const auto& p) { return p.first == *k; });
          }
          if (dup) return yamlError(it->first.Mark(), "mapping key " + Quote(k->String()) + " already defined");
          pairs.emplace_back(std::move(*k), std::move(*v));
        }
        if (!allText) return Value::FromOtherMap(std::move(pairs));
        Map m;
        for (auto& [k, v] : pairs) m.emplace(k.ScalarText(), std::move(v));
        return Value::FromMap(std::move(m));
      }
    }
    return Value();
  }
};

void emit(YAML::Emitter& e, const Value& v) {
  switch (v.kind()) {
    case Value::Kind::Null:
      e << YAML::Null;
      break;
    case Value::Kind::Bool:
      e << v.BoolValue();
      break;
    case Value::Kind::Int:
    case Value::Kind::Float:
      e << v.ScalarText();
      break;
    case Value::Kind::String:
      // Text that would read back as another kind is quoted, so "1" and 1 serialise differently.
      if (resolvePlain(v.ScalarText()).kind() != Value::Kind::String) {
        // The quoting applies to this one scalar. Without it the text "true" would come back from
        // ParseYAML as a boolean.
        e << YAML::DoubleQuoted << v.ScalarText();
      } else {
        e << v.ScalarText();
      }
      break;
    case Value::Kind::List:
      e << YAML::BeginSeq;
      for (const auto& x : v.AsList()) emit(e, x);
      e << YAML::EndSeq;
      break;
    case Value::Kind::Map:
      e << YAML::BeginMap;
      for (const auto& [k, x] : v.AsMap()) {
        e << YAML::Key;
        emit(e, Value::String(k));
        e << YAML::Value;
        emit(e, x);
      }
      e << YAML::EndMap;
      break;
    case Value::Kind::OtherMap:
      e << YAML::BeginMap;
      for (const auto& [k, x] : v.AsOtherMap()) {
        e << YAML::Key;
        emit(e, k);
        e << YAML::Value;
        emit(e, x);
      }
      e << YAML::EndMap;
      break;
  }
}

// Why the text cannot be a YAML document (not UTF-8, or holding characters YAML does not allow
// in a stream), or nullptr.
const char* checkText(std::string_view s) {
  auto printable = [](uint32_t cp) {
    if (cp == 0x09 || cp == 0x0A || cp == 0x0D || cp == 0x85) return true;
    if (cp < 0x20 || cp == 0x7F || (cp >= 0x80 && cp < 0xA0)) return false;
    return cp != 0xFFFE && cp != 0xFFFF;
  };
  constexpr const char* kControl = "control characters are not allowed";
  for (size_t i = 0; i < s.size();) {
    auto b = static_cast<unsigned char>(s[i]);
    size_t n;
    uint32_t cp;
    if (b < 0x80) {
      if (!printable(b)) return kControl;
      ++i;
      continue;
    }
    if ((b & 0xE0) == 0xC0) {
      n = 2;
      cp = b & 0x1F;
    } else if ((b & 0xF0) == 0xE0) {
      n = 3;
      cp = b & 0x0F;
    } else if ((b & 0xF8) == 0xF0) {
      n = 4;
      cp = b & 0x07;
    } else {
      return "invalid UTF-8 in document";
    }
    if (i + n > s.size()) return "invalid UTF-8 in document";
    for (size_t k = 1; k < n; ++k) {
      auto c = static_cast<unsigned char>(s[i + k]);
      if ((c & 0xC0) != 0x80) return "invalid UTF-8 in document";
      // Each continuation byte adds six bits: E2 82 AC gives 0x2, then 0x82, then 0x20AC.
      cp = (cp << 6) | (c & 0x3F);
    }
    // Smallest code point for each length, indexed by n; entries 0 and 1 only fill the places
    // below n = 2. A form longer than needed is refused: C0 80 decodes to 0, below 0x80.
    // Surrogates and values past 0x10FFFF are refused as well.
    static constexpr uint32_t kMin[] = {0, 0, 0x80, 0x800, 0x10000};
    if (cp < kMin[n] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return "invalid UTF-8 in document";
    if (!printable(cp)) return kControl;
    i += n;
  }
  return nullptr;
}

// Returned by reference when AsList, AsMap or AsOtherMap is asked of another kind, so the caller
// gets an empty container and needs no null check.
const List kEmptyList;
const Map kEmptyMap;
const OtherMap kEmptyOtherMap;

}  // namespace

Value Value::Bool(bool b) {
  Value v;
  v.kind_ = Kind::Bool;
  v.b_ = b;
  v.text_ = b ? "true" : "false";
  return v;
}

// "+007" becomes "7" and "-0" becomes "0", so equal integers have equal text, which operator==
// relies on.
Value Value::Int(std::string_view text) {
  Value v;
  v.kind_ = Kind::Int;
  bool neg = false;
  if (!text.empty() && (text[0] == '+' || text[0] == '-')) {
    neg = text[0] == '-';
    text.remove_prefix(1);
  }
  while (text.size() > 1 && text[0] == '0') text.remove_prefix(1);
  if (text == "0") neg = false;
  v.text_ = (neg ? "-" : "") + std::string(text);
  return v;
}

Value Value::Int(int64_t i) { return Int(std::to_string(i)); }

Value Value::Float(std::string_view text) {
  Value v;
  v.kind_ = Kind::Float;
  v.text_ = std::string(text);
  return v;
}

Value Value::String(std::string s) {
  Value v;
  v.kind_ = Kind::String;
  v.text_ = std::move(s);
  return v;
}

Value Value::FromList(List l) {
  Value v;
  v.kind_ = Kind::List;
  v.list_ = std::make_shared<const List>(std::move(l));
  return v;
}

Value Value::FromMap(Map m) {
  Value v;
  v.kind_ = Kind::Map;
  v.map_ = std::make_shared<const Map>(std::move(m));
  return v;
}

Value Value::FromOtherMap(OtherMap m) {
  Value v;
  v.kind_ = Kind::OtherMap;
  v.other_ = std::make_shared<const OtherMap>(std::move(m));
  return v;
}

const List& Value::AsList() const { return list_ ? *list_ : kEmptyList; }
const Map& Value::AsMap() const { return map_ ? *map_ : kEmptyMap; }
const OtherMap& Value::AsOtherMap() const { return other_ ? *other_ : kEmptyOtherMap; }

// The returned pointer stays valid only while some Value still shares this map.
const Value* Value::Find(std::string_view key) const {
  if (kind_ != Kind::Map) return nullptr;
  auto it = map_->find(key);
  return it == map_->end() ? nullptr : &it->second;
}

void Value::AppendTo(std::string& out) const {
  switch (kind_) {
    case Kind::Null:
      out.append("<nil>");
      return;
    case Kind::Bool:
    case Kind::Int:
    case Kind::Float:
    case Kind::String:
      out.append(text_);
      return;
    case Kind::List: {
      out.push_back('[');
      bool first = true;
      for (const auto& e : *list_) {
        if (!first) out.push_back(' ');
        first = false;
        e.AppendTo(out);
      }
      out.push_back(']');
      return;
    }
    case Kind::Map: {
      out.append("map[");
      bool first = true;
      for (const auto& [k, e] : *map_) {
        if (!first) out.push_back(' ');
        first = false;
        out.append(k).push_back(':');
        e.AppendTo(out);
      }
      out.push_back(']');
      return;
    }
    case Kind::OtherMap: {
      std::vector<std::pair<std::string, std::string>> kv;
      // Keys can be of mixed kinds, so entries are rendered first and sorted by their text, not by
      // number: 9: b and 10: a print as map[10:a 9:b].
      for (const auto& [k, e] : *other_) kv.emplace_back(k.String(), e.String());
      std::sort(kv.begin(), kv.end());
      out.append("map[");
      for (size_t i = 0; i < kv.size(); ++i) {
        if (i) out.push_back(' ');
        out.append(kv[i].first).push_back(':');
        out.append(kv[i].second);
      }
      out.push_back(']');
      return;
    }
  }
}

std::string Value::String() const {
  std::string s;
  AppendTo(s);
  return s;
}

// Compares stored text, not numeric value: Float 1.0 and 1.00 differ, and so do Int 1 and Float
// 1.0.
bool operator==(const Value& a, const Value& b) {
  if (a.kind_ != b.kind_) return false;
  switch (a.kind_) {
    case Value::Kind::Null:
      return true;
    case Value::Kind::Bool:
      return a.b_ == b.b_;
    case Value::Kind::Int:
    case Value::Kind::Float:
    case Value::Kind::String:
      return a.text_ == b.text_;
    case Value::Kind::List:
      return a.list_ == b.list_ || *a.list_ == *b.list_;
    case Value::Kind::Map:
      return a.map_ == b.map_ || *a.map_ == *b.map_;
    case Value::Kind::OtherMap:
      return a.other_ == b.other_ || *a.other_ == *b.other_;
  }
  return false;
}

Result<Map> ParseYAML(std::string_view text) {
  // YAML text is Unicode; invalid bytes would also not survive serialising for HasChanged.
  if (auto why = checkText(text)) return Errorf("yaml: {}", why);
  YAML::Node root;
  try {
    root = YAML::Load(std::string(text));
  } catch (const YAML::Exception& e) {
    // This handler has to come before the one for std::exception, its base class, or the line
    // number would be lost.
    return yamlError(e.mark, e.msg);
  } catch (const std::exception& e) {
    return Errorf("yaml: {}", e.what());
  }
  converter c;
  Result<Value> v = Value();
  try {
    v = c.convert(root);
  } catch (const YAML::Exception& e) {
    return yamlError(e.mark, e.msg);
  } catch (const std::exception& e) {
    return Errorf("yaml: {}", e.what());
  }
  if (!v) return v.error();
  switch (v->kind()) {
    case Value::Kind::Null:
      return Map();
    case Value::Kind::Map:
      return v->AsMap();
    case Value::Kind::OtherMap: {
      // Top-level keys are always looked up as text.
      Map m;
      // Keys of different kinds can have the same text: with 1: a and then "1": b, both become "1"
      // and the later one in the document wins.
      for (const auto& [k, x] : v->AsOtherMap()) m.insert_or_assign(k.String(), x);
      return m;
    }
    default:
      return yamlError(root.Mark(), "cannot unmarshal " + Quote(v->String()) + " into a map");
  }
}

Result<std::string> MarshalYAML(const Value& v) {
  try {
    YAML::Emitter e;
    emit(e, v);
    if (!e.good()) return Errorf("yaml: {}", e.GetLastError());
    return std::string(e.c_str(), e.size());
  } catch (const std::exception& ex) {
    return Errorf("yaml: {}", ex.what());
  }
}

// Neither argument changes: out starts as a copy of earlier whose nested values are still shared,
// and only the entries that later touches get new values.
Map MergeMaps(const Map& earlier, const Map& later) {
  Map out = earlier;
  for (const auto& [k, v] : later) {
    auto it = out.find(k);
    if (it == out.end()) {
      out.emplace(k, v);
      continue;
    }
    const Value& old = it->second;
    if (old.IsMap() && v.IsMap()) {
      // Only two text-keyed maps are merged; an OtherMap on either side is replaced by the later
      // value.
      it->second = Value::FromMap(MergeMaps(old.AsMap(), v.AsMap()));
    } else if (old.IsList() && v.IsList()) {
      List l = v.AsList();
      // Earlier [a, b] and later [c] give [c, a, b].
      l.insert(l.end(), old.AsList().begin(), old.AsList().end());
      it->second = Value::FromList(std::move(l));
    } else {
      it->second = v;
    }
  }
  return out;
}

}  // namespace tovek::velmor::config
