/*
 * Simulates the drawing and layered-window calls in memory. Objects live in one table under
 * handles; text is rasterised from a built-in font into the bitmap selected into a DC, and
 * update_layered_window copies that bitmap into the shared gdi_record, where window_from_point
 * later looks up the alpha of a pixel. Drawing therefore needs a DC with a bitmap selected first.
 * The object table and the extended styles share one mutex that is not recursive, so helpers named
 * _locked expect it to be held. Planned failures are also taken from gdi_record and surface as
 * last_error or an HRESULT.
 */
#include "platform/gdi.h"
#include "platform/detail/gdi_controls.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <map>
#include <memory>
#include <mutex>
#include <utility>

namespace murmia::platform {
namespace {

// A 5 × 8 font, one byte per column, the lowest bit the top row, for the characters 0x20 … 0x7E.
constexpr std::array<std::uint8_t, 95 * 5> glyphs{
    0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x5F, 0x00, 0x00, 0x00, 0x07, 0x00, 0x07, 0x00, 0x14, 0x7F, 0x14, 0x7F,
    0x14, 0x24, 0x2A, 0x7F, 0x2A, 0x12, 0x23, 0x13, 0x08, 0x64, 0x62, 0x36, 0x49, 0x56, 0x20, 0x50, 0x00, 0x08, 0x07,
    0x03, 0x00, 0x00, 0x1C, 0x22, 0x41, 0x00, 0x00, 0x41, 0x22, 0x1C, 0x00, 0x2A, 0x1C, 0x7F, 0x1C, 0x2A, 0x08, 0x08,
    0x3E, 0x08, 0x08, 0x00, 0x80, 0x70, 0x30, 0x00, 0x08, 0x08, 0x08, 0x08, 0x08, 0x00, 0x00, 0x60, 0x60, 0x00, 0x20,
    0x10, 0x08, 0x04, 0x02, 0x3E, 0x51, 0x49, 0x45, 0x3E, 0x00, 0x42, 0x7F, 0x40, 0x00, 0x72, 0x49, 0x49, 0x49, 0x46,
    0x21, 0x41, 0x49, 0x4D, 0x33, 0x18, 0x14, 0x12, 0x7F, 0x10, 0x27, 0x45, 0x45, 0x45, 0x39, 0x3C, 0x4A, 0x49, 0x49,
    0x31, 0x41, 0x21, 0x11, 0x09, 0x07, 0x36, 0x49, 0x49, 0x49, 0x36, 0x46, 0x49, 0x49, 0x29, 0x1E, 0x00, 0x00, 0x14,
    0x00, 0x00, 0x00, 0x40, 0x34, 0x00, 0x00, 0x00, 0x08, 0x14, 0x22, 0x41, 0x14, 0x14, 0x14, 0x14, 0x14, 0x00, 0x41,
    0x22, 0x14, 0x08, 0x02, 0x01, 0x59, 0x09, 0x06, 0x3E, 0x41, 0x5D, 0x59, 0x4E, 0x7C, 0x12, 0x11, 0x12, 0x7C, 0x7F,
    0x49, 0x49, 0x49, 0x36, 0x3E, 0x41, 0x41, 0x41, 0x22, 0x7F, 0x41, 0x41, 0x41, 0x3E, 0x7F, 0x49, 0x49, 0x49, 0x41,
    0x7F, 0x09, 0x09, 0x09, 0x01, 0x3E, 0x41, 0x41, 0x51, 0x73, 0x7F, 0x08, 0x08, 0x08, 0x7F, 0x00, 0x41, 0x7F, 0x41,
    0x00, 0x20, 0x40, 0x41, 0x3F, 0x01, 0x7F, 0x08, 0x14, 0x22, 0x41, 0x7F, 0x40, 0x40, 0x40, 0x40, 0x7F, 0x02, 0x1C,
    0x02, 0x7F, 0x7F, 0x04, 0x08, 0x10, 0x7F, 0x3E, 0x41, 0x41, 0x41, 0x3E, 0x7F, 0x09, 0x09, 0x09, 0x06, 0x3E, 0x41,
    0x51, 0x21, 0x5E, 0x7F, 0x09, 0x19, 0x29, 0x46, 0x26, 0x49, 0x49, 0x49, 0x32, 0x03, 0x01, 0x7F, 0x01, 0x03, 0x3F,
    0x40, 0x40, 0x40, 0x3F, 0x1F, 0x20, 0x40, 0x20, 0x1F, 0x3F, 0x40, 0x38, 0x40, 0x3F, 0x63, 0x14, 0x08, 0x14, 0x63,
    0x03, 0x04, 0x78, 0x04, 0x03, 0x61, 0x59, 0x49, 0x4D, 0x43, 0x00, 0x7F, 0x41, 0x41, 0x41, 0x02, 0x04, 0x08, 0x10,
    0x20, 0x00, 0x41, 0x41, 0x41, 0x7F, 0x04, 0x02, 0x01, 0x02, 0x04, 0x40, 0x40, 0x40, 0x40, 0x40, 0x00, 0x03, 0x07,
    0x08, 0x00, 0x20, 0x54, 0x54, 0x78, 0x40, 0x7F, 0x28, 0x44, 0x44, 0x38, 0x38, 0x44, 0x44, 0x44, 0x28, 0x38, 0x44,
    0x44, 0x28, 0x7F, 0x38, 0x54, 0x54, 0x54, 0x18, 0x00, 0x08, 0x7E, 0x09, 0x02, 0x18, 0xA4, 0xA4, 0x9C, 0x78, 0x7F,
    0x08, 0x04, 0x04, 0x78, 0x00, 0x44, 0x7D, 0x40, 0x00, 0x20, 0x40, 0x40, 0x3D, 0x00, 0x7F, 0x10, 0x28, 0x44, 0x00,
    0x00, 0x41, 0x7F, 0x40, 0x00, 0x7C, 0x04, 0x78, 0x04, 0x78, 0x7C, 0x08, 0x04, 0x04, 0x78, 0x38, 0x44, 0x44, 0x44,
    0x38, 0xFC, 0x18, 0x24, 0x24, 0x18, 0x18, 0x24, 0x24, 0x18, 0xFC, 0x7C, 0x08, 0x04, 0x04, 0x08, 0x48, 0x54, 0x54,
    0x54, 0x24, 0x04, 0x04, 0x3F, 0x44, 0x24, 0x3C, 0x40, 0x40, 0x20, 0x7C, 0x1C, 0x20, 0x40, 0x20, 0x1C, 0x3C, 0x40,
    0x30, 0x40, 0x3C, 0x44, 0x28, 0x10, 0x28, 0x44, 0x4C, 0x90, 0x90, 0x90, 0x7C, 0x44, 0x64, 0x54, 0x4C, 0x44, 0x00,
    0x08, 0x36, 0x41, 0x00, 0x00, 0x00, 0x77, 0x00, 0x00, 0x00, 0x41, 0x36, 0x08, 0x00, 0x02, 0x01, 0x02, 0x04, 0x02};

// Stands in for each character the table does not cover, so unknown text still takes up its place
// in the line.
constexpr std::array<std::uint8_t, 5> box_glyph{0x7F, 0x41, 0x41, 0x41, 0x7F};

// Cyrillic letters drawn with the Latin glyph of the same shape.
char16_t latin_look_alike(char16_t c) {
  switch (c) {
    case u'А':
      return u'A';
    case u'В':
      return u'B';
    case u'Е':
      return u'E';
    case u'К':
      return u'K';
    case u'М':
      return u'M';
    case u'Н':
      return u'H';
    case u'О':
      return u'O';
    case u'Р':
      return u'P';
    case u'С':
      return u'C';
    case u'Т':
      return u'T';
    case u'Х':
      return u'X';
    case u'а':
      return u'a';
    case u'е':
      return u'e';
    case u'о':
      return u'o';
    case u'р':
      return u'p';
    case u'с':
      return u'c';
    case u'у':
      return u'y';
    case u'х':
      return u'x';
    // A Cyrillic letter without a case above stays beyond 0x7E, and glyph_of then answers the box.
    default:
      return c;
  }
}

const std::uint8_t* glyph_of(char16_t c) {
  c = latin_look_alike(c);
  // Each character has five consecutive bytes: 'A' is 0x41, so its columns start at (0x41 - 0x20)
  // * 5 = 165. The range check comes after the look-alike mapping, which is what brings the mapped
  // letters into the table.
  if (c >= 0x20 && c <= 0x7E) return &glyphs[static_cast<std::size_t>(c - 0x20) * 5];
  return box_glyph.data();
}

struct Bitmap {
  std::int32_t width = 0;
  std::int32_t height = 0;
  // Four bytes per pixel, rows from top to bottom without padding: pixel (x, y) starts at (y *
  // width + x) * 4.
  std::unique_ptr<std::uint8_t[]> bits;
};
struct Font {
  // Kept with its sign, as the caller gave it; draw_text records it like that and draws with the
  // absolute value.
  std::int32_t height = 0;
  std::int32_t weight = 0;
};
// The selected objects are held as handles, not pointers, and looked up at each use; 0 means
// nothing is selected. The colour goes into the record of a text call but does not tint the
// pixels, which hold plain coverage.
struct Dc {
  HGdiObj bitmap = 0;
  HGdiObj font = 0;
  std::uint32_t colour = 0;
};
enum class Kind : std::uint8_t { dc, bitmap, font, region };
// One record for all kinds: only the part that kind names carries data, and a region has none. The
// bitmap's buffer makes an Object movable but not copyable, so its pixels have a single owner.
struct Object {
  Kind kind = Kind::dc;
  Dc dc;
  Bitmap bitmap;
  Font font;
};


// Handles count up from next and are not given out twice, so a stale handle finds nothing instead
// of a newer object. The value 0 stays free to mean failure. A window without an entry in
// ex_styles has style 0.
struct State {
  std::mutex mutex;
  std::uintptr_t next = 0x1000;
  std::map<std::uintptr_t, Object> objects;
  std::map<Hwnd, std::uint32_t> ex_styles;
};

State& state() {
  // Allocated once and not destroyed, so calls made while other static objects are being torn down
  // still find a live mutex and table.
  static State* s = new State();
  return *s;
}

// Consumes one scripted failure; sets last_error to its code.
bool faulted(detail::GdiCall call) {
  const auto code = detail::gdi_record().take_fault(call);
  if (code) set_last_error(*code);
  return code.has_value();
}

std::uintptr_t add_locked(State& s, Object object) {
  const std::uintptr_t handle = s.next++;
  s.objects.emplace(handle, std::move(object));
  return handle;
}

// The kind must match too: a font's handle passed as a DC is treated like an unknown one. The
// pointer stays good while the mutex is held and the object is not erased, since map nodes do not
// move on insertion.
Object* find_locked(State& s, std::uintptr_t handle, Kind kind) {
  auto it = s.objects.find(handle);
  return it != s.objects.end() && it->second.kind == kind ? &it->second : nullptr;
}

// Coverage of one text line at the font height: 3 × 3 samples per pixel over the scaled glyph cells.
void paint_line(Bitmap& target, std::u16string_view text, std::int32_t left, std::int32_t top, double unit, Rect clip) {
  const double advance = unit * 6;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const std::uint8_t* glyph = glyph_of(text[i]);
    const double gx = left + static_cast<double>(i) * advance;
    const auto x0 = static_cast<std::int32_t>(std::floor(gx));
    const auto x1 = static_cast<std::int32_t>(std::ceil(gx + unit * 5));
    const auto y1 = static_cast<std::int32_t>(std::ceil(top + unit * 8));
    // The rectangle clips the text, and the tests against the bitmap's own size keep writes inside
    // the buffer when the rectangle reaches past it.
    for (std::int32_t y = std::max(top, clip.top); y < std::min(y1, clip.bottom); ++y) {
      if (y < 0 || y >= target.height) continue;
      for (std::int32_t x = std::max(x0, clip.left); x < std::min(x1, clip.right); ++x) {
        if (x < 0 || x >= target.width) continue;
        int hits = 0;
        for (int sy = 0; sy < 3; ++sy) {
          for (int sx = 0; sx < 3; ++sx) {
            // Samples sit at 1/6, 3/6 and 5/6 of the pixel. Dividing by unit turns the offset into
            // glyph cells: u picks the column byte and v the bit in it. The sign test comes before
            // the casts, which would otherwise round -0.5 up to column 0.
            const double u = (x + (sx + 0.5) / 3 - gx) / unit;
            const double v = (y + (sy + 0.5) / 3 - top) / unit;
            if (u < 0 || v < 0 || u >= 5 || v >= 8) continue;
            if (glyph[static_cast<int>(u)] & (1u << static_cast<int>(v))) ++hits;
          }
        }
        if (hits == 0) continue;
        std::uint8_t* p = &target.bits[(static_cast<std::size_t>(y) * target.width + x) * 4];
        // Five of nine samples hit give 5 * 255 / 9 = 141. Taking the larger of old and new value
        // means overlapping text never darkens what is already there.
        const auto value = static_cast<std::uint8_t>(std::min(255, std::max<int>(p[0], hits * 255 / 9)));
        p[0] = p[1] = p[2] = value;
        // GDI text output leaves the alpha byte at zero as well, so the text is see-through for
        // window_from_point until something sets alpha in the bitmap.
        p[3] = 0;
      }
    }
  }
}

}  // namespace

std::uint32_t get_window_ex_style(Hwnd window) {
  if (!is_window(window)) {
    set_last_error(error_invalid_window_handle);
    return 0;
  }
  State& s = state();
  std::lock_guard lock(s.mutex);
  auto it = s.ex_styles.find(window);
  return it == s.ex_styles.end() ? 0 : it->second;
}

bool set_window_ex_style(Hwnd window, std::uint32_t style) {
  if (!is_window(window)) {
    set_last_error(error_invalid_window_handle);
    return false;
  }
  State& s = state();
  std::lock_guard lock(s.mutex);
  s.ex_styles[window] = style;
  return true;
}

bool set_window_pos_topmost(Hwnd window, std::uint32_t flags) {
  if (!is_window(window)) {
    set_last_error(error_invalid_window_handle);
    return false;
  }
  {
    State& s = state();
    std::lock_guard lock(s.mutex);
    // A planned failure leaves neither a record nor the topmost bit behind.
    if (faulted(detail::GdiCall::set_window_pos)) return false;
    detail::gdi_record().window_pos(window, flags);
    // Adds the bit to the styles already set; a window without an entry starts from 0.
    s.ex_styles[window] |= ws_ex::topmost;
  }
  // Runs after the block above has released the mutex, so anything showing the window sets off can
  // call into this file without locking it twice.
  if (flags & swp::show_window) show_window(window, ShowCommand::show_no_activate);
  return true;
}

Hrgn create_empty_region() {
  State& s = state();
  std::lock_guard lock(s.mutex);
  // Creating a region shares its planned failures with the two dwm calls below, so a single one
  // hits whichever of them comes first.
  if (faulted(detail::GdiCall::dwm)) return 0;
  return add_locked(s, Object{Kind::region, {}, {}, {}});
}

void delete_region(Hrgn region) {
  State& s = state();
  std::lock_guard lock(s.mutex);
  // Unknown handles, 0 included, and handles of other kinds are ignored.
  if (find_locked(s, region, Kind::region)) s.objects.erase(region);
}

// Only the window is recorded and the region's handle is not kept, so the caller still owns the
// region and may delete it after the call.
std::expected<void, std::int32_t> dwm_enable_blur_behind(Hwnd window, Hrgn region) {
  State& s = state();
  std::lock_guard lock(s.mutex);
  if (!find_locked(s, region, Kind::region)) return std::unexpected(hresult_from_win32(error_invalid_parameter));
  if (!is_window(window)) return std::unexpected(hresult_from_win32(error_invalid_window_handle));
  // The planned code has just been stored as last_error by faulted, and is read back from there to
  // build the HRESULT.
  if (faulted(detail::GdiCall::dwm)) return std::unexpected(hresult_from_win32(last_error()));
  detail::gdi_record().blur(window);
  return {};
}

std::expected<void, std::int32_t> dwm_set_window_attribute(Hwnd window, std::uint32_t attribute, std::uint32_t value) {
  State& s = state();
  std::lock_guard lock(s.mutex);
  if (!is_window(window)) return std::unexpected(hresult_from_win32(error_invalid_window_handle));
  if (faulted(detail::GdiCall::dwm)) return std::unexpected(hresult_from_win32(last_error()));
  detail::gdi_record().attribute(window, attribute, value);
  return {};
}

Hdc create_compatible_dc() {
  State& s = state();
  std::lock_guard lock(s.mutex);
  if (faulted(detail::GdiCall::create_dc)) return 0;
  return add_locked(s, Object{Kind::dc, {}, {}, {}});
}

HGdiObj create_dib_section(std::int32_t width, std::int32_t height, std::uint8_t** bits) {
  State& s = state();
  std::lock_guard lock(s.mutex);
  // At the upper limit the buffer takes 16384 * 16384 * 4 bytes, 1 GiB. That does not fit a signed
  // 32-bit product, hence the cast to size_t before multiplying below.
  if (width <= 0 || height <= 0 || width > 16384 || height > 16384) {
    set_last_error(error_invalid_parameter);
    return 0;
  }
  if (faulted(detail::GdiCall::create_dib)) return 0;
  Object object{Kind::bitmap, {}, {}, {}};
  object.bitmap.width = width;
  object.bitmap.height = height;
  // make_unique clears the array, so a new bitmap starts black and fully transparent.
  object.bitmap.bits = std::make_unique<std::uint8_t[]>(static_cast<std::size_t>(width) * height * 4);
  // Moving the object into the table moves only the owning pointer, so this address stays right
  // until the bitmap is deleted. The caller must not free it or use it after that.
  if (bits) *bits = object.bitmap.bits.get();
  return add_locked(s, std::move(object));
}

// The face name is ignored: every font draws with the same glyph table, scaled to its height.
HGdiObj create_font(std::int32_t height, std::int32_t weight, std::u16string_view) {
  State& s = state();
  std::lock_guard lock(s.mutex);
  if (faulted(detail::GdiCall::create_font)) return 0;
  Object object{Kind::font, {}, {}, {}};
  object.font = Font{height, weight};
  return add_locked(s, std::move(object));
}

HGdiObj select_object(Hdc dc, HGdiObj object) {
  State& s = state();
  std::lock_guard lock(s.mutex);
  Object* d = find_locked(s, dc, Kind::dc);
  auto it = s.objects.find(object);
  if (!d || it == s.objects.end()) {
    set_last_error(error_invalid_parameter);
    return 0;
  }
  // Answers the object selected before, 0 for the first selection on a DC. Selecting 0 back fails,
  // as no object has that handle; a selected bitmap is let go by selecting another one or by
  // delete_dc.
  if (it->second.kind == Kind::bitmap) return std::exchange(d->dc.bitmap, object);
  if (it->second.kind == Kind::font) return std::exchange(d->dc.font, object);
  return 0;
}

bool delete_object(HGdiObj object) {
  State& s = state();
  std::lock_guard lock(s.mutex);
  auto it = s.objects.find(object);
  // A DC has to go through delete_dc.
  if (it == s.objects.end() || it->second.kind == Kind::dc) return false;
  // An object still selected into a DC cannot be deleted.
  for (const auto& [handle, other] : s.objects) {
    if (other.kind == Kind::dc && (other.dc.bitmap == object || other.dc.font == object)) return false;
  }
  s.objects.erase(it);
  return true;
}

bool delete_dc(Hdc dc) {
  State& s = state();
  std::lock_guard lock(s.mutex);
  if (!find_locked(s, dc, Kind::dc)) return false;
  // The bitmap and font selected into the DC stay alive and can be deleted from now on; deleting
  // the DC first is therefore a valid order of cleaning up.
  s.objects.erase(dc);
  return true;
}

void set_bk_mode_transparent(Hdc) {}

void set_text_color(Hdc dc, std::uint32_t colour) {
  State& s = state();
  std::lock_guard lock(s.mutex);
  if (Object* d = find_locked(s, dc, Kind::dc)) d->dc.colour = colour;
}

std::int32_t draw_text(Hdc dc, std::u16string_view text, Rect rect, std::uint32_t flags) {
  State& s = state();
  std::lock_guard lock(s.mutex);
  Object* d = find_locked(s, dc, Kind::dc);
  if (!d) return 0;
  Object* b = find_locked(s, d->dc.bitmap, Kind::bitmap);
  Object* f = find_locked(s, d->dc.font, Kind::font);
  // Without a font the line is 16 pixels high.
  const std::int32_t font_height = f ? std::abs(f->font.height) : 16;
  // Recorded before the check for a bitmap, with the full text before any shortening, so a call
  // that draws nothing leaves its trace too.
  detail::gdi_record().text(detail::TextCall{std::u16string(text), rect, flags, f ? f->font.height : 0, d->dc.colour});
  if (!b) return font_height;
  // The glyphs are 8 of 10 rows of the character height, the rest is the space above and below them.
  const double unit = font_height / 10.0;
  const double advance = unit * 6;
  const std::int32_t available = rect.right - rect.left;
  std::u16string line(text);
  // The blank column after the last character does not count: three characters at unit 2 need 3 *
  // 12 - 2 = 34 pixels.
  auto width_of = [&](std::size_t n) { return static_cast<std::int32_t>(std::ceil(n * advance - unit)); };
  // The three dots count as characters while shortening. At unit 2 with 60 pixels available, eight
  // characters need 94, so two remain and the result with its dots needs 58. If not even the dots
  // fit, they are all that is left and paint_line clips them.
  if ((flags & dt::end_ellipsis) && width_of(line.size()) > available) {
    while (!line.empty() && width_of(line.size() + 3) > available) line.pop_back();
    line += u"...";
  }
  const std::int32_t width = line.empty() ? 0 : width_of(line.size());
  std::int32_t left = rect.left;
  // Text wider than the rectangle gets a negative offset here and loses both ends to the clipping.
  if (flags & dt::center) left = rect.left + (available - width) / 2;
  if (flags & dt::right) left = rect.right - width;
  std::int32_t top = rect.top;
  if (flags & dt::vcenter) top = rect.top + (rect.bottom - rect.top - font_height) / 2;
  // Skips the blank tenth above the glyphs. With font height 20 centred in a rectangle of 40, top
  // moves down by 10 and then by 2.
  top += static_cast<std::int32_t>(std::lround(unit));
  paint_line(b->bitmap, line, left, top, unit, rect);
  return font_height;
}

void gdi_flush() {}

bool update_layered_window(Hwnd window, Point at, std::int32_t width, std::int32_t height, Hdc source) {
  if (!is_window(window)) {
    set_last_error(error_invalid_window_handle);
    return false;
  }
  {
    State& s = state();
    std::lock_guard lock(s.mutex);
    if (faulted(detail::GdiCall::update_layered_window)) return false;
    Object* d = find_locked(s, source, Kind::dc);
    // The size given must be exactly that of the selected bitmap, because the copy below takes
    // width * height * 4 bytes from its buffer.
    Object* b = d ? find_locked(s, d->dc.bitmap, Kind::bitmap) : nullptr;
    if (!b || b->bitmap.width != width || b->bitmap.height != height) {
      set_last_error(error_invalid_parameter);
      return false;
    }
    // The frame gets its own copy of the pixels, so drawing into the bitmap later does not change
    // what the window shows until the next update.
    detail::gdi_record().frame(
        window, detail::Frame{at, width, height,
                              std::vector<std::uint8_t>(b->bitmap.bits.get(),
                                                        b->bitmap.bits.get() +
                                                            static_cast<std::size_t>(width) * height * 4)});
  }
  (void)set_window_rect(window, {at.x, at.y, at.x + width, at.y + height});
  return true;
}

Hwnd window_from_point(Point point) {
  std::vector<std::pair<Hwnd, bool>> layered;
  // Windows that never had a frame recorded cannot be found here. Hidden or destroyed ones are
  // skipped even though their last frame may still be in the record.
  detail::gdi_record().visit_frames([&](Hwnd window, const detail::Frame& frame) {
    if (!is_window(window) || !is_window_visible(window)) return;
    const std::int32_t x = point.x - frame.at.x;
    const std::int32_t y = point.y - frame.at.y;
    if (x < 0 || y < 0 || x >= frame.width || y >= frame.height) return;
    // For a frame at (100, 50) that is 200 wide, the point (103, 52) is pixel (3, 2), with its
    // alpha at (2 * 200 + 3) * 4 + 3 = 1615. Any alpha but 0 catches the point.
    layered.emplace_back(window, frame.bgra[(static_cast<std::size_t>(y) * frame.width + x) * 4 + 3] != 0);
  });
  // The first opaque frame in the order of the visit wins; a transparent pixel lets the point
  // through to the next window.
  for (const auto& [window, opaque] : layered) {
    if (opaque) return window;
  }
  return 0;
}

namespace detail {

std::size_t gdi_live_objects() {
  State& s = state();
  std::lock_guard lock(s.mutex);
  return s.objects.size();
}

// Objects are kept: their owners still hold the handles, and gdi_live_objects goes on counting
// them.
void gdi_reset_backend() {
  State& s = state();
  std::lock_guard lock(s.mutex);
  s.ex_styles.clear();
}

}  // namespace detail

}  // namespace murmia::platform
