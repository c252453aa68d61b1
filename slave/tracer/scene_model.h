// The parsed form of a scene: plain values that the parser (scene.cc) fills and the renderer
// (render.cc) reads. Callers outside the slave's renderer see only the opaque ScenePtr of
// scene.h; tests include this header to check what the parser produced.
//
// A Scene is immutable once LoadScene/ParseScene returns it, so any number of threads may render
// from one Scene at the same time.
#pragma once

#include <cmath>
#include <vector>

#include "slave/tracer/scene.h"

namespace dryx::slave {

struct Vec3 {
  double x = 0, y = 0, z = 0;

  friend Vec3 operator+(Vec3 a, Vec3 b) { return {a.x + b.x, a.y + b.y, a.z + b.z}; }
  friend Vec3 operator-(Vec3 a, Vec3 b) { return {a.x - b.x, a.y - b.y, a.z - b.z}; }
  friend Vec3 operator-(Vec3 a) { return {-a.x, -a.y, -a.z}; }
  friend Vec3 operator*(Vec3 a, double s) { return {a.x * s, a.y * s, a.z * s}; }
  friend Vec3 operator*(double s, Vec3 a) { return a * s; }
  // Component-wise product: colour times colour.
  friend Vec3 operator*(Vec3 a, Vec3 b) { return {a.x * b.x, a.y * b.y, a.z * b.z}; }
  friend bool operator==(Vec3 a, Vec3 b) = default;
};

inline double Dot(Vec3 a, Vec3 b) { return a.x * b.x + a.y * b.y + a.z * b.z; }
inline Vec3 Cross(Vec3 a, Vec3 b) {
  return {a.y * b.z - a.z * b.y, a.z * b.x - a.x * b.z, a.x * b.y - a.y * b.x};
}
inline double Length(Vec3 a) { return std::sqrt(Dot(a, a)); }
// REQUIRES: a is not the zero vector (the parser rejects zero normals and directions).
inline Vec3 Normalize(Vec3 a) { return a * (1.0 / Length(a)); }

// Colours are linear RGB, each channel nominally 0..1 (lights may be brighter).
using Colour = Vec3;

struct Material {
  Colour diffuse{0.8, 0.8, 0.8};
  Colour specular{0, 0, 0};
  double shininess = 32;
  double reflect = 0;  // 0: no mirror term, 1: a perfect mirror
  // Checker pattern: when `checker_size` > 0, cells of that size in world space alternate
  // between `diffuse` and `checker`.
  Colour checker{0, 0, 0};
  double checker_size = 0;
};

struct Camera {
  Vec3 pos{0, 1, -5};
  Vec3 look{0, 0, 0};
  Vec3 up{0, 1, 0};
  double fov_degrees = 50;  // vertical field of view
  // Derived by the parser once the camera is complete: an orthonormal basis.
  Vec3 forward{0, 0, 1}, right{1, 0, 0}, true_up{0, 1, 0};
};

struct Light {
  Vec3 pos;
  Colour colour{1, 1, 1};
};

struct Sphere {
  Vec3 center;
  double radius = 1;
  Material material;
};

// The points p with Dot(normal, p) == offset; `normal` is unit length.
struct Plane {
  Vec3 normal{0, 1, 0};
  double offset = 0;
  Material material;
};

// An axis-aligned box; min < max on every axis.
struct Box {
  Vec3 min, max;
  Material material;
};

struct Scene {
  Camera camera;
  Colour background{0, 0, 0};
  Colour ambient{0.1, 0.1, 0.1};
  std::vector<Light> lights;
  std::vector<Sphere> spheres;
  std::vector<Plane> planes;
  std::vector<Box> boxes;
};

}  // namespace dryx::slave
