// Small fixed-layout records of positions, rotations and bounding volumes found inside asset
// files. They are decoded and stored bit for bit; nothing here computes with them.
#pragma once

#include "common/byte_cursor.hpp"

namespace pak {

// Three little-endian floats, 12 bytes.
struct Vector3 {
  float x = 0;
  float y = 0;
  float z = 0;

  static RecordResult<Vector3> read(ByteCursor& c);
  friend bool operator==(const Vector3&, const Vector3&) = default;
};

// A rotation, scalar part first: w, x, y, z, 16 bytes.
struct Quaternion {
  float w = 0;
  float x = 0;
  float y = 0;
  float z = 0;

  static RecordResult<Quaternion> read(ByteCursor& c);
  friend bool operator==(const Quaternion&, const Quaternion&) = default;
};

// A centre and a radius, 16 bytes.
struct Sphere {
  Vector3 center;
  float radius = 0;

  static RecordResult<Sphere> read(ByteCursor& c);
  friend bool operator==(const Sphere&, const Sphere&) = default;
};

}  // namespace pak
