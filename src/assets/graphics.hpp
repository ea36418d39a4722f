// The placement record shared by the model assets: a position followed by a rotation.
#pragma once

#include "common/math.hpp"

namespace pak {

// 28 bytes: origin (Vector3), then orientation (Quaternion, w first).
struct Frame {
  Vector3 origin;
  Quaternion orientation;

  static RecordResult<Frame> read(ByteCursor& c);
  friend bool operator==(const Frame&, const Frame&) = default;
};

}  // namespace pak
