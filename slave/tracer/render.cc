// A small Whitted-style ray tracer: one primary ray per pixel, Blinn-Phong shading with hard
// shadows from point lights, mirror reflection to a fixed depth, and adaptive supersampling.
//
// Determinism: every value below is computed from the scene and the pixel's own coordinates
// only, in the same order every time, with no state carried between pixels. The anti-aliasing
// decision compares a pixel's one-ray colour with the one-ray colours of its four neighbours,
// which this file computes with the very same function; so a pixel gets the same bytes whatever
// strip or thread renders it.
#include "slave/tracer/render.h"

#include <algorithm>
#include <cmath>
#include <numbers>
#include <vector>

#include "slave/tracer/scene_model.h"

namespace dryx::slave {
namespace {

constexpr int kMaxReflectDepth = 5;
constexpr int kSuperGrid = 4;  // a supersampled pixel averages kSuperGrid^2 rays
constexpr double kMinT = 1e-9;
constexpr double kFar = 1e300;

struct Ray {
  Vec3 origin, dir;  // dir is unit length
};

struct Hit {
  double t = kFar;
  Vec3 normal;  // outward, unit length
  const Material* material = nullptr;
};

void HitSphere(const Sphere& s, const Ray& r, Hit& hit) {
  Vec3 oc = r.origin - s.center;
  double b = Dot(oc, r.dir);
  double c = Dot(oc, oc) - s.radius * s.radius;
  double disc = b * b - c;
  if (disc < 0) return;
  double root = std::sqrt(disc);
  double t = -b - root;
  if (t <= kMinT) t = -b + root;
  if (t <= kMinT || t >= hit.t) return;
  hit.t = t;
  hit.normal = Normalize(r.origin + r.dir * t - s.center);
  hit.material = &s.material;
}

void HitPlane(const Plane& p, const Ray& r, Hit& hit) {
  double denom = Dot(p.normal, r.dir);
  if (std::fabs(denom) < 1e-12) return;
  double t = (p.offset - Dot(p.normal, r.origin)) / denom;
  if (t <= kMinT || t >= hit.t) return;
  hit.t = t;
  hit.normal = p.normal;
  hit.material = &p.material;
}

double Axis(const Vec3& v, int a) { return a == 0 ? v.x : (a == 1 ? v.y : v.z); }

Vec3 AxisVector(int a, double sign) {
  return a == 0 ? Vec3{sign, 0, 0} : (a == 1 ? Vec3{0, sign, 0} : Vec3{0, 0, sign});
}

// Slab test. The normal is that of the face the ray enters by, or leaves by when it starts inside.
void HitBox(const Box& b, const Ray& r, Hit& hit) {
  double t_near = -kFar, t_far = kFar;
  int near_axis = 0, far_axis = 0;
  for (int a = 0; a < 3; ++a) {
    double o = Axis(r.origin, a), d = Axis(r.dir, a);
    double lo = Axis(b.min, a), hi = Axis(b.max, a);
    if (d == 0) {
      if (o < lo || o > hi) return;
      continue;
    }
    double t0 = (lo - o) / d, t1 = (hi - o) / d;
    if (t0 > t1) std::swap(t0, t1);
    if (t0 > t_near) t_near = t0, near_axis = a;
    if (t1 < t_far) t_far = t1, far_axis = a;
    if (t_near > t_far) return;
  }
  bool entering = t_near > kMinT;
  double t = entering ? t_near : t_far;
  if (t <= kMinT || t >= hit.t) return;
  int axis = entering ? near_axis : far_axis;
  double sign = (Axis(r.dir, axis) > 0) == entering ? -1.0 : 1.0;
  hit.t = t;
  hit.normal = AxisVector(axis, sign);
  hit.material = &b.material;
}

Hit Nearest(const Scene& scene, const Ray& r) {
  Hit hit;
  for (const Sphere& s : scene.spheres) HitSphere(s, r, hit);
  for (const Plane& p : scene.planes) HitPlane(p, r, hit);
  for (const Box& b : scene.boxes) HitBox(b, r, hit);
  return hit;
}

bool Occluded(const Scene& scene, const Ray& r, double dist) {
  Hit hit;
  hit.t = dist;
  for (const Sphere& s : scene.spheres) HitSphere(s, r, hit);
  if (hit.material) return true;
  for (const Plane& p : scene.planes) HitPlane(p, r, hit);
  if (hit.material) return true;
  for (const Box& b : scene.boxes) HitBox(b, r, hit);
  return hit.material != nullptr;
}

// How far a secondary ray starts off the surface: relative to the point's magnitude, so that
// large coordinates do not make a surface shadow itself.
double SurfaceOffset(const Vec3& p) {
  return 1e-7 * (1.0 + std::max({std::fabs(p.x), std::fabs(p.y), std::fabs(p.z)}));
}

// The diffuse colour at `p`. The point is moved a little inside the surface first, so that a
// face lying exactly on a cell boundary (a floor at y = 0) picks one cell consistently.
Colour SurfaceColour(const Material& m, Vec3 p, Vec3 normal) {
  if (m.checker_size <= 0) return m.diffuse;
  Vec3 q = (p - normal * (1e-4 * m.checker_size)) * (1.0 / m.checker_size);
  double cells = std::floor(q.x) + std::floor(q.y) + std::floor(q.z);
  return std::fmod(std::fabs(cells), 2.0) < 0.5 ? m.diffuse : m.checker;
}

Colour Trace(const Scene& scene, const Ray& ray, int depth);

// Ambient plus, for each light that `p` sees, Lambert diffuse; `specular` gets the highlights.
Colour DirectLight(const Scene& scene, const Material& m, Colour base, Vec3 p, Vec3 n,
                   Vec3 view_dir, Colour& specular) {
  Colour diffuse = scene.ambient * base;
  Vec3 start = p + n * SurfaceOffset(p);
  for (const Light& light : scene.lights) {
    Vec3 to_light = light.pos - start;
    double dist = Length(to_light);
    if (dist < 1e-12) continue;
    Vec3 l = to_light * (1.0 / dist);
    double n_dot_l = Dot(n, l);
    if (n_dot_l <= 0 || Occluded(scene, Ray{start, l}, dist)) continue;
    diffuse = diffuse + light.colour * base * n_dot_l;
    if (m.specular == Colour{0, 0, 0}) continue;
    Vec3 half = l - view_dir;
    if (Length(half) < 1e-12) continue;
    double n_dot_h = Dot(n, Normalize(half));
    if (n_dot_h > 0)
      specular = specular + light.colour * m.specular * std::pow(n_dot_h, m.shininess);
  }
  return diffuse;
}

Colour Shade(const Scene& scene, const Ray& ray, const Hit& hit, int depth) {
  const Material& m = *hit.material;
  Vec3 p = ray.origin + ray.dir * hit.t;
  Colour base = SurfaceColour(m, p, hit.normal);
  Vec3 n = Dot(hit.normal, ray.dir) > 0 ? -hit.normal : hit.normal;  // facing the viewer
  Colour specular;
  Colour diffuse = DirectLight(scene, m, base, p, n, ray.dir, specular);
  if (m.reflect <= 0 || depth >= kMaxReflectDepth) return diffuse + specular;
  Vec3 mirror = ray.dir - n * (2 * Dot(ray.dir, n));
  Colour reflected = Trace(scene, Ray{p + n * SurfaceOffset(p), Normalize(mirror)}, depth + 1);
  return diffuse * (1 - m.reflect) + reflected * m.reflect + specular;
}

Colour Trace(const Scene& scene, const Ray& ray, int depth) {
  Hit hit = Nearest(scene, ray);
  if (!hit.material) return scene.background;
  return Shade(scene, ray, hit, depth);
}

// The primary ray through picture point (px, py), in pixels from the top-left corner.
Ray CameraRay(const Scene& scene, const RenderSettings& s, double px, double py) {
  const Camera& c = scene.camera;
  double half_h = std::tan(c.fov_degrees * std::numbers::pi / 360.0);
  double aspect = static_cast<double>(s.width) / static_cast<double>(s.height);
  double u = (2.0 * px / s.width - 1.0) * half_h * aspect;
  double v = (1.0 - 2.0 * py / s.height) * half_h;
  return Ray{c.pos, Normalize(c.forward + c.right * u + c.true_up * v)};
}

double Clamp01(double v) { return v > 0 ? (v < 1 ? v : 1) : 0; }  // NaN becomes 0

Colour Clamped(Colour c) { return {Clamp01(c.x), Clamp01(c.y), Clamp01(c.z)}; }

// Linear 0..1 to display 0..1 (gamma 2.2).
Colour Display(Colour c) {
  constexpr double kInvGamma = 1.0 / 2.2;
  return {std::pow(c.x, kInvGamma), std::pow(c.y, kInvGamma), std::pow(c.z, kInvGamma)};
}

// The one-ray display colour of pixel (x, y): what the anti-aliasing decision compares.
Colour BaseColour(const Scene& scene, const RenderSettings& s, uint32_t x, uint32_t y) {
  return Display(Clamped(Trace(scene, CameraRay(scene, s, x + 0.5, y + 0.5), 0)));
}

// The display colour of pixel (x, y) averaged over a regular kSuperGrid x kSuperGrid grid.
Colour SuperColour(const Scene& scene, const RenderSettings& s, uint32_t x, uint32_t y) {
  Colour sum;
  for (int j = 0; j < kSuperGrid; ++j) {
    for (int i = 0; i < kSuperGrid; ++i) {
      double px = x + (i + 0.5) / kSuperGrid, py = y + (j + 0.5) / kSuperGrid;
      sum = sum + Clamped(Trace(scene, CameraRay(scene, s, px, py), 0));
    }
  }
  return Display(sum * (1.0 / (kSuperGrid * kSuperGrid)));
}

double Difference(Colour a, Colour b) {
  return std::max({std::fabs(a.x - b.x), std::fabs(a.y - b.y), std::fabs(a.z - b.z)});
}

uint8_t ToByte(double v) { return static_cast<uint8_t>(std::floor(Clamp01(v) * 255.0 + 0.5)); }

void Store(Colour c, uint8_t* bgr) {
  bgr[0] = ToByte(c.z);
  bgr[1] = ToByte(c.y);
  bgr[2] = ToByte(c.x);
}

// One-ray colours of row `y` for columns c0 - 1 to c1 + 1, each clamped into the picture.
std::vector<Colour> BaseRow(const Scene& scene, const RenderSettings& s, uint32_t y, uint32_t c0,
                            uint32_t c1, bool with_sides) {
  std::vector<Colour> row;
  row.reserve(c1 - c0 + 3);
  int64_t first = with_sides ? int64_t{c0} - 1 : c0, last = with_sides ? int64_t{c1} + 1 : c1;
  for (int64_t x = first; x <= last; ++x) {
    int64_t cx = std::clamp<int64_t>(x, 0, s.width - 1);
    row.push_back(BaseColour(scene, s, static_cast<uint32_t>(cx), y));
  }
  return row;
}

void RenderAntiAliased(const Scene& scene, const RenderSettings& s, uint32_t y, uint32_t c0,
                       uint32_t c1, uint8_t* out) {
  uint32_t above = y > 0 ? y - 1 : y, below = y + 1 < s.height ? y + 1 : y;
  std::vector<Colour> mid = BaseRow(scene, s, y, c0, c1, true);
  std::vector<Colour> up = BaseRow(scene, s, above, c0, c1, false);
  std::vector<Colour> down = BaseRow(scene, s, below, c0, c1, false);
  for (uint32_t i = 0; i <= c1 - c0; ++i) {
    Colour centre = mid[i + 1];
    double diff = std::max({Difference(centre, mid[i]), Difference(centre, mid[i + 2]),
                            Difference(centre, up[i]), Difference(centre, down[i])});
    Store(diff > s.aa_threshold ? SuperColour(scene, s, c0 + i, y) : centre, out + 3 * i);
  }
}

}  // namespace

void RenderRow(const Scene& scene, const RenderSettings& settings, uint32_t row, uint32_t c0,
               int64_t c1, std::span<uint8_t> out) {
  if (c1 < int64_t{c0}) return;
  size_t count = static_cast<size_t>(c1 - c0 + 1);
  if (c1 >= int64_t{settings.width} || row >= settings.height || out.size() < 3 * count) {
    std::fill(out.begin(), out.end(), uint8_t{0});  // a broken contract: no garbage, no crash
    return;
  }
  uint32_t last = static_cast<uint32_t>(c1);
  if (settings.aa_enabled) {
    RenderAntiAliased(scene, settings, row, c0, last, out.data());
    return;
  }
  for (uint32_t x = c0; x <= last; ++x)
    Store(BaseColour(scene, settings, x, row), &out[3 * (x - c0)]);
}

}  // namespace dryx::slave
