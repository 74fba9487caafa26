/*
 * Holds the parts of the record reader and writer that need no template. For each line of a field
 * table the reader looks up the key, then stores the value or reports an error through fail.
 * Nested readers share one status by reference, so an error at any depth stops the reading of
 * later fields. Enter has to run before the first field, because it sets the prefix that placeOf
 * puts into error texts.
 */
#include "base/record.h"

#include "base/text.h"
#include "base/text_cut.h"

namespace base {

void RecordReader::Enter(std::string_view name, FieldNames names) {
  switch (names) {
    case FieldNames::kRecord:
      prefix_ = name;
      break;
    case FieldNames::kPath:
      // holder_ is the full place of this record: "inputs.properties.q" makes the key "type" read
      // as "inputs.properties.q.type".
      prefix_ = holder_;
      break;
    case FieldNames::kKey:
      prefix_.clear();
      break;
  }
}

const OrderedJson* RecordReader::find(std::string_view key) const {
  // After an error every key looks absent, so the rest of the table runs without changing the
  // record.
  if (failed()) return nullptr;
  auto it = obj_.find(key);
  return it == obj_.end() ? nullptr : &*it;
}

std::string RecordReader::placeOf(std::string_view key) const {
  if (prefix_.empty()) return std::string(key);
  std::string at = prefix_;
  at += '.';
  at += key;
  return at;
}

void RecordReader::typeError(const OrderedJson& v, const std::string& at, std::string_view want) {
  fail(JsonTypeError("", at, v, want));
}

void RecordReader::fail(Error e) {
  // Keeps the first error; a later one would hide the cause.
  if (!failed()) status_ = Fail(std::move(e));
}

void RecordReader::read(const OrderedJson& v, std::string& out, const std::string& at) {
  if (v.is_null()) return;
  if (!v.is_string()) return typeError(v, at, "a string");
  out = v.get_ref<const std::string&>();
}

void RecordReader::read(const OrderedJson& v, bool& out, const std::string& at) {
  if (v.is_null()) return;
  if (!v.is_boolean()) return typeError(v, at, "a boolean");
  out = v.get<bool>();
}

void RecordReader::read(const OrderedJson& v, SysTime& out, const std::string& at) {
  if (v.is_null()) return;
  if (!v.is_string()) return typeError(v, at, "a string");
  const auto& text = v.get_ref<const std::string&>();
  auto t = ParseRFC3339(text);
  // Returns before the assignment, so a bad time leaves the field as it was.
  if (!t) return fail(Wrap(t.error(), "parsing time {}", QuoteShort(text)));
  out = *t;
}

void RecordReader::operator()(std::string_view key, RawJsonField field, Omit) {
  // Null is not singled out, so it is stored as the text "null".
  if (const OrderedJson* v = find(key)) *field.text = Marshal(*v);
}

void RecordReader::operator()(std::string_view key, AnyObjectField field, Omit) {
  const OrderedJson* v = find(key);
  if (!v) return;
  if (v->is_null()) {
    field.value->reset();
    return;
  }
  if (!v->is_object()) return typeError(*v, placeOf(key), "an object");
  *field.value = Json(*v);
}

OrderedJson RecordWriter::write(SysTime v) { return FormatRFC3339Nano(v); }

void RecordWriter::operator()(std::string_view key, ConstRawJsonField field, Omit omit) {
  const std::string& text = *field.text;
  if (omit == Omit::kEmpty && text.empty()) return;
  OrderedJson value;  // null for an empty or broken text
  if (!text.empty()) {
    if (auto parsed = ParseOrdered(text)) value = std::move(*parsed);
  }
  out_[std::string(key)] = std::move(value);
}

void RecordWriter::operator()(std::string_view key, ConstAnyObjectField field, Omit omit) {
  const std::optional<Json>& value = *field.value;
  if (omit == Omit::kEmpty && !value) return;
  out_[std::string(key)] = value ? OrderedJson(*value) : OrderedJson();
}

}  // namespace base
