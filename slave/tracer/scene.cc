// The scene parser: statements of docs/scene-format.md into a Scene, includes resolved within
// one directory. Every input is bounded (file size, total bytes, include depth and count, object
// counts, number ranges), so no text can make the parser crash, hang or exhaust memory.
#include "slave/tracer/scene.h"

#include <map>
#include <string>
#include <utility>
#include <vector>

#include "slave/tracer/scene_files.h"
#include "slave/tracer/scene_model.h"
#include "slave/tracer/scene_reader.h"

namespace dryx::slave {

// Scene has to be a complete type here, or its vectors would not be destroyed with it.
void SceneDeleter::operator()(Scene* s) const { delete s; }

namespace {

// Counts open files, the main one included: under LoadScene a chain is the main file and at most
// 15 nested includes.
constexpr size_t kMaxIncludeDepth = 16;
// Counts include statements over the whole parse, so a file included twice counts twice.
constexpr int kMaxIncludes = 256;
// 16 MiB for the main text and all included texts together.
constexpr size_t kMaxTotalBytes = 16u << 20;
constexpr size_t kMaxObjects = 10000;
constexpr size_t kMaxLights = 64;
constexpr size_t kMaxMaterials = 1000;
constexpr double kMaxLight = 100;

// What the parse of one scene carries across its files.
struct ParseState {
  std::string directory;
  Scene scene;
  // std::less<> lets a string_view be looked up without building a std::string.
  std::map<std::string, Material, std::less<>> materials;
  std::vector<std::string> open_files;  // the include chain, outermost first
  int includes = 0;
  size_t total_bytes = 0;
  bool have_camera = false;
  // The error of an included file, which already carries that file's name and line.
  std::string nested_error;
};

// Declared ahead because ParseText and IncludeStatement call each other.
bool ParseText(ParseState& st, std::string_view file, std::string_view text, std::string& error);

// What a statement's property handler made of one property name.
enum class Prop { kUnknown, kRead, kBad };

Prop Read(bool ok) { return ok ? Prop::kRead : Prop::kBad; }
// The same, noting that a property the statement requires was given.
Prop Read(bool ok, bool& seen) {
  // Set even when the value was bad; callers test the result of ReadProperties first, so the flag
  // then goes unread.
  seen = true;
  return Read(ok);
}

// Finds only materials whose statement has already been parsed, in this file or another of the
// same scene; there are no forward references.
bool NamedMaterial(StatementReader& r, const ParseState& st, Material& m) {
  std::string_view name;
  if (!r.Word("material name", name)) return false;
  auto it = st.materials.find(name);
  if (it == st.materials.end()) {
    return r.Fail("unknown material \"" + std::string(name.substr(0, 40)) + "\"");
  }
  // Replaces the whole material, so order matters: "reflect 0.5 material red" ends with red's own
  // reflect, while "material red reflect 0.5" keeps 0.5.
  m = it->second;
  return true;
}

// Material properties, shared by `material` and the three shapes.
Prop MaterialProperty(StatementReader& r, const ParseState& st, std::string_view key, Material& m) {
  if (key == "diffuse") return Read(r.ColourValue("diffuse", 1, m.diffuse));
  if (key == "specular") return Read(r.ColourValue("specular", 1, m.specular));
  if (key == "shininess") return Read(r.Number("shininess", 1, 10000, m.shininess));
  if (key == "reflect") return Read(r.Number("reflect", 0, 1, m.reflect));
  if (key == "checker") {
    // The renderer takes size 0 as no pattern, so a checker colour without a cell would not show.
    // A cell given earlier is kept, and one given later replaces the 1.
    if (m.checker_size == 0) m.checker_size = 1;
    return Read(r.ColourValue("checker", 1, m.checker));
  }
  // A cell alone also turns the pattern on, with the material's current checker colour. The lower
  // bound keeps the renderer's division by the size finite.
  if (key == "cell") return Read(r.Number("cell", 1e-3, kMaxCoordinate, m.checker_size));
  if (key == "material") return Read(NamedMaterial(r, st, m));
  return Prop::kUnknown;
}

bool UnknownProperty(StatementReader& r, std::string_view statement, std::string_view key) {
  std::string shown(key.substr(0, 40));
  return r.Fail("unknown property \"" + shown + "\" for " + std::string(statement));
}

// Reads `key value` pairs until the end of the statement; `handle(key)` reads one property's
// value.
template <typename Handler>
bool ReadProperties(StatementReader& r, std::string_view statement, Handler handle) {
  // A property given twice is simply read twice, and the last value stands.
  while (!r.AtEnd()) {
    std::string_view key;
    if (!r.Word("property name", key)) return false;
    switch (handle(key)) {
      case Prop::kUnknown:
        return UnknownProperty(r, statement, key);
      case Prop::kBad:
        return false;
      case Prop::kRead:
        break;
    }
  }
  return true;
}

// Turns pos, look and up into the three perpendicular unit vectors that CameraRay combines.
// Looking along (0,0,1) with up (0,1,0) gives right (1,0,0) and true_up (0,1,0).
bool FinishCamera(StatementReader& r, Camera& c) {
  Vec3 dir = c.look - c.pos;
  if (Length(dir) < 1e-9) return r.Fail("camera pos and look are the same point");
  if (Length(c.up) < 1e-9) return r.Fail("camera up is the zero vector");
  c.forward = Normalize(dir);
  Vec3 right = Cross(c.up, c.forward);
  // The cross product's length is the length of up times the sine of the angle to the view, so
  // scaling the limit by that length makes this a test of the angle alone.
  if (Length(right) < 1e-9 * Length(c.up)) return r.Fail("camera up is parallel to the view");
  c.right = Normalize(right);
  // Already unit length, as both factors are perpendicular unit vectors.
  c.true_up = Cross(c.forward, c.right);
  return true;
}

bool CameraStatement(StatementReader& r, ParseState& st) {
  // The flag lives in ParseState, so the limit of one camera spans the main file and its includes.
  if (st.have_camera) return r.Fail("a second camera");
  Camera c;
  bool ok = ReadProperties(r, "camera", [&](std::string_view key) {
    if (key == "pos") return Read(r.Vector("pos", c.pos));
    if (key == "look") return Read(r.Vector("look", c.look));
    if (key == "up") return Read(r.Vector("up", c.up));
    if (key == "fov") return Read(r.Number("fov", 1, 179, c.fov_degrees));
    return Prop::kUnknown;
  });
  // The basis is built only after all properties are read, since pos, look and up may come in any
  // order.
  if (!ok || !FinishCamera(r, c)) return false;
  st.scene.camera = c;
  st.have_camera = true;
  return true;
}

bool LightStatement(StatementReader& r, ParseState& st) {
  // Tested before the light is added: the 64th is accepted and the 65th refused.
  if (st.scene.lights.size() >= kMaxLights) return r.Fail("too many lights");
  Light l;
  bool have_pos = false;
  bool ok = ReadProperties(r, "light", [&](std::string_view key) {
    if (key == "pos") return Read(r.Vector("pos", l.pos), have_pos);
    if (key == "colour" || key == "color") return Read(r.ColourValue(key, kMaxLight, l.colour));
    return Prop::kUnknown;
  });
  if (!ok) return false;
  if (!have_pos) return r.Fail("light needs pos");
  st.scene.lights.push_back(l);
  return true;
}

bool MaterialStatement(StatementReader& r, ParseState& st) {
  std::string_view name;
  if (!r.Word("material name", name)) return false;
  // Included files share this map, so including a file that defines a material twice over fails
  // here.
  if (st.materials.count(name)) {
    return r.Fail("material \"" + std::string(name.substr(0, 40)) + "\" defined twice");
  }
  if (st.materials.size() >= kMaxMaterials) return r.Fail("too many materials");
  Material m;
  bool ok = ReadProperties(r, "material",
                           [&](std::string_view key) { return MaterialProperty(r, st, key, m); });
  if (!ok) return false;
  // Added only once complete, so a material may start from an earlier one but cannot name itself.
  st.materials.emplace(std::string(name), m);
  return true;
}

// The three shapes share one limit.
size_t ObjectCount(const Scene& s) { return s.spheres.size() + s.planes.size() + s.boxes.size(); }

bool SphereStatement(StatementReader& r, ParseState& st) {
  Sphere s;
  bool ok = ReadProperties(r, "sphere", [&](std::string_view key) {
    if (key == "center" || key == "centre") return Read(r.Vector(key, s.center));
    if (key == "radius") return Read(r.Number("radius", 1e-6, kMaxCoordinate, s.radius));
    return MaterialProperty(r, st, key, s.material);
  });
  if (!ok) return false;
  st.scene.spheres.push_back(s);
  return true;
}

bool PlaneStatement(StatementReader& r, ParseState& st) {
  Plane p;
  Vec3 point;
  bool have_point = false;
  bool ok = ReadProperties(r, "plane", [&](std::string_view key) {
    if (key == "normal") return Read(r.Vector("normal", p.normal));
    if (key == "offset") {
      return Read(r.Number("offset", -kMaxCoordinate, kMaxCoordinate, p.offset));
    }
    if (key == "point") return Read(r.Vector("point", point), have_point);
    return MaterialProperty(r, st, key, p.material);
  });
  if (!ok) return false;
  // Checked before Normalize, which has no direction to give for a zero vector.
  if (Length(p.normal) < 1e-9) return r.Fail("plane normal is the zero vector");
  p.normal = Normalize(p.normal);
  // Done after the loop and after normalising, so point wins over offset in whichever order they
  // come. With normal (0,2,0) and point (5,3,0) the offset is 3; the raw normal would give 6. A
  // given offset is likewise a distance along the unit normal.
  if (have_point) p.offset = Dot(p.normal, point);
  st.scene.planes.push_back(p);
  return true;
}

bool BoxStatement(StatementReader& r, ParseState& st) {
  Box b;
  bool have_min = false, have_max = false;
  bool ok = ReadProperties(r, "box", [&](std::string_view key) {
    if (key == "min") return Read(r.Vector("min", b.min), have_min);
    if (key == "max") return Read(r.Vector("max", b.max), have_max);
    return MaterialProperty(r, st, key, b.material);
  });
  if (!ok) return false;
  if (!have_min || !have_max) return r.Fail("box needs min and max");
  // Equal corners fail too, so a box has thickness on all three axes.
  if (!(b.min.x < b.max.x && b.min.y < b.max.y && b.min.z < b.max.z)) {
    return r.Fail("box min must be below max on every axis");
  }
  st.scene.boxes.push_back(b);
  return true;
}

bool IncludeStatement(StatementReader& r, ParseState& st) {
  std::string_view name;
  if (!r.Quoted("include file name", name)) return false;
  if (!r.AtEnd()) return r.Fail("text after include file name");
  // Tested before the file is read, so a chain that is too deep costs no further reading.
  if (st.open_files.size() >= kMaxIncludeDepth) return r.Fail("includes nested too deeply");
  if (++st.includes > kMaxIncludes) return r.Fail("too many includes");
  std::string text, resolved, error;
  if (!ReadSceneFile(st.directory, name, resolved, text, error)) return r.Fail(error);
  // Compares resolved names, and only with files still open: a file may be included twice in a
  // row, but not from within itself.
  for (const std::string& open : st.open_files) {
    if (open == resolved) return r.Fail("include cycle: \"" + resolved + "\" is already open");
  }
  st.total_bytes += text.size();
  if (st.total_bytes > kMaxTotalBytes) return r.Fail("scene too large");
  st.open_files.push_back(resolved);
  // The nested parse writes its message, with its own file and line, to nested_error and not to
  // this reader; the enclosing ParseText passes it on unchanged.
  bool ok = ParseText(st, resolved, text, st.nested_error);
  // Popped on failure as well, and needed so that a later include of the same file is not taken
  // for a cycle.
  st.open_files.pop_back();
  return ok;
}

bool Statement(StatementReader& r, ParseState& st) {
  std::string_view keyword;
  if (!r.Word("keyword", keyword)) return false;
  // Only the shapes are refused at the limit; lights, materials and the rest may still follow.
  if (ObjectCount(st.scene) >= kMaxObjects &&
      (keyword == "sphere" || keyword == "plane" || keyword == "box")) {
    return r.Fail("too many objects");
  }
  if (keyword == "camera") return CameraStatement(r, st);
  // Written straight into the scene, so a later background or ambient replaces an earlier one.
  if (keyword == "background") return r.ColourValue("background", 1, st.scene.background);
  if (keyword == "ambient") return r.ColourValue("ambient", 1, st.scene.ambient);
  if (keyword == "light") return LightStatement(r, st);
  if (keyword == "material") return MaterialStatement(r, st);
  if (keyword == "sphere") return SphereStatement(r, st);
  if (keyword == "plane") return PlaneStatement(r, st);
  if (keyword == "box") return BoxStatement(r, st);
  if (keyword == "include") return IncludeStatement(r, st);
  return r.Fail("unknown keyword \"" + std::string(keyword.substr(0, 40)) + "\"");
}

bool ParseLine(ParseState& st, std::string_view line, std::vector<Token>& tokens,
               std::string& reason) {
  if (!TokenizeLine(line, tokens, reason)) return false;
  // A line without tokens is a valid empty statement.
  if (tokens.empty()) return true;
  StatementReader r(tokens);
  bool ok = Statement(r, st);
  // background and ambient take only their colour; anything after it is an error.
  if (ok && !r.AtEnd()) ok = r.Fail("unexpected words at the end of the statement");
  if (!ok) reason = r.error();
  return ok;
}

bool ParseText(ParseState& st, std::string_view file, std::string_view text, std::string& error) {
  // Reused from line to line, but local to this call: during an include the outer line's reader is
  // still in use and is asked AtEnd afterwards, so nested files need their own tokens.
  std::vector<Token> tokens;
  size_t line_no = 0;
  while (!text.empty()) {
    ++line_no;
    size_t eol = text.find('\n');
    std::string_view line = text.substr(0, eol);
    // Without a newline the rest of the text is the last line. "a\nb" drops two characters, then
    // one; a final newline adds no extra empty line.
    text.remove_prefix(eol == std::string_view::npos ? text.size() : eol + 1);
    std::string reason;
    if (ParseLine(st, line, tokens, reason)) continue;
    // A nested error already names the place of the fault, so the include line is not put in front
    // of it.
    error = st.nested_error.empty()
                ? std::string(file) + ":" + std::to_string(line_no) + ": " + reason
                : st.nested_error;
    return false;
  }
  return true;
}

ScenePtr Parse(ParseState& st, std::string_view file, std::string_view text, std::string& error) {
  if (text.size() > kMaxTotalBytes) {
    error = std::string(file) + ": scene too large";
    return nullptr;
  }
  // The main text starts the count that IncludeStatement adds to.
  st.total_bytes = text.size();
  if (!ParseText(st, file, text, error)) return nullptr;
  // Known only after the whole parse, as the camera may come last or from an include; hence no
  // line number.
  if (!st.have_camera) {
    error = std::string(file) + ": the scene has no camera";
    return nullptr;
  }
  return ScenePtr(new Scene(std::move(st.scene)));
}

}  // namespace

ScenePtr LoadScene(const std::string& directory, const std::string& main_file, std::string& error) {
  ParseState st;
  st.directory = directory;
  std::string text, resolved;
  if (!ReadSceneFile(directory, main_file, resolved, text, error)) return nullptr;
  // Puts the main file in the chain, so an include that leads back to it is found as a cycle.
  st.open_files.push_back(resolved);
  return Parse(st, resolved, text, error);
}

ScenePtr ParseScene(std::string_view text, const std::string& directory, std::string& error) {
  ParseState st;
  st.directory = directory;
  // The text has no file of its own: "scene" only labels errors, and the include chain starts
  // empty.
  return Parse(st, "scene", text, error);
}

}  // namespace dryx::slave
