#pragma once
// Field types the engine's tests build schemas from.
#include "sorvane/schema/schema.h"

namespace sorvane {

// A text field indexed with the default analyzer, recording `record`.
inline FieldType text_field(RecordOption record, bool stored) {
  TextOptions o;
  o.indexing = TextFieldIndexing{record, true, "default"};
  o.stored = stored;
  return FieldType::text(o);
}

}  // namespace sorvane
