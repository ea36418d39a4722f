// The placement record of the model assets decoded: a position and a rotation.
#include "assets/graphics.hpp"

#include "common/try.hpp"

namespace pak {

RecordResult<Frame> Frame::read(ByteCursor& c) {
  Frame f;
  PAK_CHECK(rec::field(c, f.origin, "origin", "Frame"));
  PAK_CHECK(rec::field(c, f.orientation, "orientation", "Frame"));
  return f;
}

}  // namespace pak
