// The base of the operation records: the record's fields in one struct, in
// the order the record lists them. `fields()` reads them; `into_fields()`
// takes the record apart, so a handler can move keys, values and messages
// out. Only the record's own constructors (which hold its limits) build the
// fields into a record.
#pragma once

#include <utility>

namespace lumerk {

template <class F>
class OperationRecord {
 public:
  using Fields = F;
  const Fields& fields() const { return fields_; }
  Fields into_fields() && { return std::move(fields_); }

  // Records compare by their fields.
  friend bool operator==(const OperationRecord& a, const OperationRecord& b) { return a.fields_ == b.fields_; }

 protected:
  explicit OperationRecord(Fields fields) : fields_(std::move(fields)) {}
  Fields fields_;
};

}  // namespace lumerk
