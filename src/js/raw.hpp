// Conversions between js::Value and the engine's own value type, for code inside src/js.
#pragma once

#include <cstring>

#include <quickjs.h>

#include "js/engine.hpp"

namespace js::raw {

static_assert(sizeof(JSValue) == 2 * sizeof(uint64_t), "engine value layout");

inline JSValue get(const Value& v) {
  JSValue out;
  std::memcpy(&out, v.bits(), sizeof out);
  return out;
}
// Takes over the reference held by `v`.
inline Value take(JSContext* ctx, JSValue v) {
  uint64_t bits[2];
  std::memcpy(bits, &v, sizeof v);
  return Value::adopt(ctx, bits);
}
// Takes a new reference to a value the engine lends.
inline Value dup(JSContext* ctx, JSValueConst v) { return take(ctx, JS_DupValue(ctx, v)); }

}  // namespace js::raw
