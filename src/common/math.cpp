// Positions, rotations and bounding volumes read and written bit for bit.
#include "common/math.hpp"

#include "common/try.hpp"

namespace pak {

// The reads follow the byte layout: x at offset 0, y at 4, z at 8.
RecordResult<Vector3> Vector3::read(ByteCursor& c) {
  Vector3 v;
  PAK_CHECK(rec::field(c, v.x, "x", "Vector3"));
  PAK_CHECK(rec::field(c, v.y, "y", "Vector3"));
  PAK_CHECK(rec::field(c, v.z, "z", "Vector3"));
  return v;
}

// The scalar w is stored first at offset 0, then x, y, z at 4, 8 and 12; reading x first would
// misread every rotation.
RecordResult<Quaternion> Quaternion::read(ByteCursor& c) {
  Quaternion q;
  PAK_CHECK(rec::field(c, q.w, "w", "Quaternion"));
  PAK_CHECK(rec::field(c, q.x, "x", "Quaternion"));
  PAK_CHECK(rec::field(c, q.y, "y", "Quaternion"));
  PAK_CHECK(rec::field(c, q.z, "z", "Quaternion"));
  return q;
}

// center fills bytes 0 to 11, radius bytes 12 to 15.
RecordResult<Sphere> Sphere::read(ByteCursor& c) {
  Sphere s;
  PAK_CHECK(rec::field(c, s.center, "center", "Sphere"));
  PAK_CHECK(rec::field(c, s.radius, "radius", "Sphere"));
  return s;
}

}  // namespace pak
