// The JSON codec of this program's records: one field table per record,
// walked alike by the reader and the writer, so that a record's keys, their
// order and its omit rules are written once.
//
// Adding a record:
//  1. In its .cc, write the table once, as a template over the visitor and
//     the record (the record is const when writing), keys in written order:
//
//       template <typename V, typename R>
//       void visitAsset(V& v, R& r) {
//         v("os", r.OS);
//         v("size", r.Size, base::kOmitEmpty);
//         v("schema", base::RawJson(r.Schema));
//       }
//       BASE_JSON_RECORD(Asset, visitAsset)
//
//     The macro, placed in the record's own namespace (where argument-
//     dependent lookup finds it), defines there the decode and encode
//     pair below and the two `visitJSON` functions through which a record
//     holding an Asset reads and writes it. Define a nested record before
//     the records that hold it.
//  2. In the header, declare the pair that callers use:
//
//       base::Status decodeJSON(const base::OrderedJson& v, Asset& out);
//       base::OrderedJson ToJson(const Asset& in);
//
//     A record held by a record of another file needs its two `visitJSON`
//     functions declared in its header as well.
//     A table that only lists fields, used by one record, may be written
//     in the macro instead, with `v` the visitor and `r` the record:
//
//       BASE_JSON_FIELDS(Asset,
//                        v("os", r.OS);
//                        v("size", r.Size, base::kOmitEmpty);)
//
//  Errors name the record by its type; BASE_JSON_RECORD_NAMED gives it
//  another name and may name its fields by their path or by key alone
//  (FieldNames), for formats whose error texts are fixed that way.
//  DecodeObjectText reads a file's text that must hold the record.
//
// Field kinds: std::string, bool, any integer type, base::SysTime (RFC 3339
// text), RawJson (raw JSON kept as compact text), AnyObject (a JSON object
// kept as a value), another record, and std::optional, std::vector and
// std::map<std::string, T> of any of these.
//
// Reading follows Go's encoding/json:
//  - keys match exactly; keys the table does not name are ignored;
//  - an absent key or JSON null leaves the field as it was; null empties a
//    list, a map, an optional and an AnyObject; a raw field reads null as
//    the text "null";
//  - the record itself may be null (nothing changes) or must be an object;
//  - a value of another type is an error, and so is an integer written with
//    a fraction or an exponent (1.5, 3.0, 1e3) or out of the field's range;
//    a time that does not parse is an error;
//  - a null element of a list is a zero value;
//  - the first error in table order ends the reading; fields read before it
//    keep their new values, so decode into a fresh record and drop it on
//    error.
// Errors are worded by base::JsonTypeError:
//   "json: cannot read number 1.5 into field Asset.size (an integer)"
//   "json: cannot read array into Asset (an object)"      (the record itself)
//   "json: cannot read number 1 into field Manifest.releases[1] (an object)"
// (a record in a list that is not an object is named with its index; a
// wrong element of a list of texts or numbers is named as the list).
//
// Writing gives a base::OrderedJson object with the keys in table order;
// marshal it with base::Marshal (compact, or indented for a file). Times
// are written by FormatRFC3339Nano, maps with their keys in byte order, an
// empty list as []. A field marked kOmitEmpty is left out when it is empty:
// "", false, 0, SysTime{}, an empty list or map, an absent optional or
// AnyObject, an empty raw text. Records are always written. An unmarked
// empty raw text, absent optional or absent AnyObject is written as null.
#pragma once

#include <concepts>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "base/error.h"
#include "base/json.h"
#include "base/timefmt.h"

namespace base {

// When the writer leaves a field out.
enum class Omit { kNever, kEmpty };
inline constexpr Omit kOmitEmpty = Omit::kEmpty;

// How a record's fields are named in its error texts.
enum class FieldNames {
  kRecord,  // "field Asset.size": the record's name and the key (the usual way)
  kPath,    // "field inputs.properties.q.type": the keys from the document's root
  kKey,     // "field terminate": the key alone
};

// A raw JSON field: any JSON value, kept as its compact text; an empty text
// is written as null.
struct RawJsonField {
  std::string* text;
};
struct ConstRawJsonField {
  const std::string* text;
};
inline RawJsonField RawJson(std::string& text) { return {&text}; }
inline ConstRawJsonField RawJson(const std::string& text) { return {&text}; }

// A JSON object of any values, kept as parsed; absent when not given or null.
struct AnyObjectField {
  std::optional<Json>* value;
};
struct ConstAnyObjectField {
  const std::optional<Json>* value;
};
inline AnyObjectField AnyObject(std::optional<Json>& value) { return {&value}; }
inline ConstAnyObjectField AnyObject(const std::optional<Json>& value) { return {&value}; }

namespace record_internal {
template <typename T>
struct Kind {
  static constexpr bool list = false, map = false, optional = false;
};
template <typename T>
struct Kind<std::vector<T>> : Kind<void> {
  static constexpr bool list = true;
};
template <typename T>
struct Kind<std::map<std::string, T>> : Kind<void> {
  static constexpr bool map = true;
};
template <typename T>
struct Kind<std::optional<T>> : Kind<void> {
  static constexpr bool optional = true;
};
template <typename T>
concept Integer = std::integral<T> && !std::same_as<T, bool>;
// A record: a class that is none of the other field kinds.
template <typename T>
concept Record = std::is_class_v<T> && !std::same_as<T, std::string> && !std::same_as<T, SysTime> && !Kind<T>::list &&
                 !Kind<T>::map && !Kind<T>::optional;
}  // namespace record_internal

// Reads one record's fields from a JSON object; the visitor of a table.
class RecordReader {
 public:
  // Reads `v` into `out` by its table; `name` names the record when `v` is
  // not an object.
  template <typename T>
  static Status Decode(const OrderedJson& v, T& out, std::string_view name) {
    if (v.is_null()) return {};
    if (!v.is_object()) return Fail(JsonTypeError(name, "", v, "an object"));
    Status status;
    RecordReader r(v, "", status);
    visitJSON(r, out);
    return status;
  }

  // Called by BASE_JSON_RECORD before the fields: how they are named.
  void Enter(std::string_view name, FieldNames names);

  template <typename T>
  void operator()(std::string_view key, T& field, Omit = Omit::kNever) {
    if (const OrderedJson* v = find(key)) read(*v, field, placeOf(key));
  }
  void operator()(std::string_view key, RawJsonField field, Omit = Omit::kNever);
  void operator()(std::string_view key, AnyObjectField field, Omit = Omit::kNever);

 private:
  RecordReader(const OrderedJson& obj, std::string holder, Status& status)
      : obj_(obj), holder_(std::move(holder)), status_(status) {}

  // The value of `key`, also when null; nullptr when absent or after an error.
  const OrderedJson* find(std::string_view key) const;
  // How a field is named in errors ("Asset.size", "inputs.type").
  std::string placeOf(std::string_view key) const;
  void typeError(const OrderedJson& v, const std::string& at, std::string_view want);
  void fail(Error e);
  bool failed() const { return !status_; }

  void read(const OrderedJson& v, std::string& out, const std::string& at);
  void read(const OrderedJson& v, bool& out, const std::string& at);
  void read(const OrderedJson& v, SysTime& out, const std::string& at);
  template <record_internal::Integer T>
  void read(const OrderedJson& v, T& out, const std::string& at) {
    if (v.is_null()) return;
    if (v.is_number_unsigned()) {
      auto u = v.get<uint64_t>();
      if (std::in_range<T>(u)) {
        out = static_cast<T>(u);
        return;
      }
    } else if (v.is_number_integer()) {
      auto i = v.get<int64_t>();
      if (std::in_range<T>(i)) {
        out = static_cast<T>(i);
        return;
      }
    }
    typeError(v, at, "an integer");
  }
  template <typename T>
  void read(const OrderedJson& v, std::optional<T>& out, const std::string& at) {
    if (v.is_null()) {
      out.reset();
      return;
    }
    if (!out) out.emplace();
    read(v, *out, at);
  }
  template <typename T>
  void read(const OrderedJson& v, std::vector<T>& out, const std::string& at) {
    if (v.is_null()) {
      out.clear();
      return;
    }
    if (!v.is_array()) return typeError(v, at, "an array");
    std::vector<T> items;
    items.reserve(v.size());
    for (const auto& item : v) {
      T one{};
      if constexpr (record_internal::Record<T>) {
        read(item, one, fmt::format("{}[{}]", at, items.size()));
      } else {
        read(item, one, at);
      }
      if (failed()) return;
      items.push_back(std::move(one));
    }
    out = std::move(items);
  }
  template <typename T>
  void read(const OrderedJson& v, std::map<std::string, T>& out, const std::string& at) {
    if (v.is_null()) {
      out.clear();
      return;
    }
    if (!v.is_object()) return typeError(v, at, "an object");
    for (const auto& [name, item] : v.items()) {
      T one{};
      read(item, one, at + "." + name);
      if (failed()) return;
      out[name] = std::move(one);
    }
  }
  template <record_internal::Record T>
  void read(const OrderedJson& v, T& out, const std::string& at) {
    if (v.is_null()) return;
    if (!v.is_object()) return typeError(v, at, "an object");
    RecordReader nested(v, at, status_);
    visitJSON(nested, out);
  }

  const OrderedJson& obj_;
  std::string holder_;  // how the value holding this record is named; "" at the root
  std::string prefix_;  // what comes before ".key" in a field's name
  Status& status_;
};

// Writes one record's fields into a JSON object in table order; the
// visitor of a table.
class RecordWriter {
 public:
  template <typename T>
  static OrderedJson Encode(const T& in) {
    RecordWriter w;
    visitJSON(w, in);
    return std::move(w.out_);
  }

  template <typename T>
  void operator()(std::string_view key, const T& field, Omit omit = Omit::kNever) {
    if (omit == Omit::kEmpty && empty(field)) return;
    out_[std::string(key)] = write(field);
  }
  void operator()(std::string_view key, ConstRawJsonField field, Omit omit = Omit::kNever);
  void operator()(std::string_view key, ConstAnyObjectField field, Omit omit = Omit::kNever);

 private:
  RecordWriter() = default;

  static bool empty(const std::string& v) { return v.empty(); }
  static bool empty(bool v) { return !v; }
  static bool empty(SysTime v) { return v == SysTime{}; }
  template <record_internal::Integer T>
  static bool empty(T v) {
    return v == 0;
  }
  template <typename T>
  static bool empty(const std::optional<T>& v) {
    return !v.has_value();
  }
  template <typename T>
  static bool empty(const std::vector<T>& v) {
    return v.empty();
  }
  template <typename T>
  static bool empty(const std::map<std::string, T>& v) {
    return v.empty();
  }
  template <record_internal::Record T>
  static bool empty(const T&) {
    return false;
  }

  static OrderedJson write(const std::string& v) { return v; }
  static OrderedJson write(bool v) { return v; }
  static OrderedJson write(SysTime v);
  template <record_internal::Integer T>
  static OrderedJson write(T v) {
    return v;
  }
  template <typename T>
  static OrderedJson write(const std::optional<T>& v) {
    return v ? write(*v) : OrderedJson();
  }
  template <typename T>
  static OrderedJson write(const std::vector<T>& v) {
    OrderedJson list = OrderedJson::array();
    for (const auto& item : v) list.push_back(write(item));
    return list;
  }
  template <typename T>
  static OrderedJson write(const std::map<std::string, T>& v) {
    OrderedJson obj = OrderedJson::object();
    for (const auto& [name, item] : v) obj[name] = write(item);  // keys in byte order
    return obj;
  }
  template <record_internal::Record T>
  static OrderedJson write(const T& v) {
    return Encode(v);
  }

  OrderedJson out_ = OrderedJson::object();
};

// Reads JSON text that must hold one record, as a file of ours does: text
// that does not parse, or a value other than an object (null included: a
// damaged file, not an empty record), is an error; `name` names the record
// in it. The record starts from its defaults.
template <typename T>
Result<T> DecodeObjectText(std::string_view text, std::string_view name) {
  auto doc = ParseOrdered(text);
  if (!doc) return Fail(doc.error());
  if (!doc->is_object()) return Fail(JsonTypeError(name, "", *doc, "an object"));
  T out{};
  if (auto st = decodeJSON(*doc, out); !st) return Fail(st.error());
  return out;
}

}  // namespace base

// Defines, in the current namespace, the decoder and encoder of `Type` by
// the table `visit`: decodeJSON(const base::OrderedJson&, Type&) and
// ToJson(const Type&), and the visitJSON pair behind them. Field errors name
// the record as `Type`.
#define BASE_JSON_RECORD(Type, visit) BASE_JSON_RECORD_NAMED(Type, #Type, ::base::FieldNames::kRecord, visit)

// The same with the record's name for errors given as text, and how its
// fields are named (base::FieldNames).
#define BASE_JSON_RECORD_NAMED(Type, name, names, visit)                                       \
  [[maybe_unused]] void visitJSON(::base::RecordReader& r, Type& rec) {                        \
    r.Enter(name, names);                                                                      \
    visit(r, rec);                                                                             \
  }                                                                                            \
  [[maybe_unused]] void visitJSON(::base::RecordWriter& w, const Type& rec) { visit(w, rec); } \
  [[maybe_unused]] ::base::Status decodeJSON(const ::base::OrderedJson& v, Type& out) {        \
    return ::base::RecordReader::Decode(v, out, name);                                         \
  }                                                                                            \
  [[maybe_unused]] ::base::OrderedJson ToJson(const Type& in) { return ::base::RecordWriter::Encode(in); }

// The table of `Type` written in place (the statements after the type,
// over the visitor `v` and the record `r`), then BASE_JSON_RECORD of it.
#define BASE_JSON_FIELDS(Type, ...)      \
  namespace {                            \
  template <typename V, typename R>      \
  void visitFieldsOf##Type(V& v, R& r) { \
    __VA_ARGS__                          \
  }                                      \
  }                                      \
  BASE_JSON_RECORD(Type, visitFieldsOf##Type)
